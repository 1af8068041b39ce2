"""Options of the small market the tests share."""
# A small market with every quirk pinned to known codes.
CODES = ["000001.XSHE", "000002.XSHE", "300001.XSHE", "600000.XSHG", "600001.XSHG",
         "600002.XSHG", "688001.XSHG", "000003.XSHE"] + \
        ["{:06d}.XSHE".format(10 + i) for i in range(22)] + \
        ["{:06d}.XSHG".format(601000 + i) for i in range(22)]
TODAY = "2024-06-29"          # a Saturday
OPTIONS = dict(
    codes=CODES, start_date="2022-01-01", today=TODAY, seed=7,
    suspend={"000001.XSHE": [("2023-03-06", "2023-03-10"), "2023-05-15"]},
    listing={"000002.XSHE": {"listed_date": "2023-02-01", "de_listed_date": "2024-03-01"},
             "300001.XSHE": {"listed_date": "2999-12-31"},
             "600001.XSHG": {"listed_date": "2024-08-05"},
             "000001.XSHE": {"listed_date": "1991-04-03", "de_listed_date": "0000-00-00"},
             "600000.XSHG": {"listed_date": "1999-11-10", "de_listed_date": "0000-00-00"},
             "600002.XSHG": {"listed_date": "2000-01-04", "de_listed_date": "0000-00-00"},
             "688001.XSHG": {"listed_date": "2019-07-22", "de_listed_date": "0000-00-00"}},
    st={"600002.XSHG": [("2022-06-01", "2022-12-30")]},
    field_end={"pe_ratio": "2024-06-20"},
)


