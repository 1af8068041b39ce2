// Field leaves, interned by name, and the two field catalogues.
#include <pybind11/pybind11.h>

#include "tessivo_py/pyclass.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;
using tessivo_py::ClassBuilder;
using tessivo_py::is_instance;

namespace {

// Each name here becomes an attribute of the `Pricing` class built at import, holding the interned
// leaf for that name.
const char* const PRICING_FIELDS[] = {"open", "close", "high", "low", "volume", "total_turnover"};

// Each name here becomes an attribute of `Fundamentals` in the same way. A name also listed in the
// pricing fields would give both classes the same interned object.
const char* const FUNDAMENTAL_FIELDS[] = {
    "num_trades", "pe_ratio", "pb_ratio", "market_cap", "a_share_market_val",
    "a_share_market_val_2", "ev", "ev_2", "ev_to_ebit", "dividend_yield", "pe_ratio_1",
    "peg_ratio", "ps_ratio", "ebitda", "invested_capital", "fcff", "fcfe",
    "depreciation_and_amortization", "adjusted_return_on_equity_average",
    "annual_return_on_equity", "annual_return_on_asset", "annual_return_on_asset_net_profit",
    "debt_to_equity_ratio", "equity_to_debt_ratio", "equity_to_interest_bearing_debt",
    "inc_revenue", "du_asset_turnover_ratio", "earnings_per_share",
    "fully_diluted_earnings_per_share", "diluted_earnings_per_share",
    "adjusted_earnings_per_share", "adjusted_fully_diluted_earnings_per_share",
    "adjusted_diluted_earnings_per_share", "book_value_per_share",
    "operating_cash_flow_per_share", "operating_total_revenue_per_share",
    "operating_revenue_per_share", "capital_reserve_per_share", "earned_reserve_per_share",
    "undistributed_profit_per_share", "retained_earnings_per_share",
    "cash_flow_from_operations_per_share", "ebit_per_share", "free_cash_flow_company_per_share",
    "free_cash_flow_equity_per_share", "dividend_per_share", "return_on_equity",
    "return_on_equity_weighted_average", "return_on_equity_diluted",
    "adjusted_return_on_equity_weighted_average", "adjusted_return_on_equity_diluted",
    "return_on_asset", "return_on_asset_net_profit", "return_on_invested_capital",
    "net_profit_margin", "gross_profit_margin", "cost_to_sales", "net_profit_to_revenue",
    "profit_from_operation_to_revenue", "ebit_to_revenue", "expense_to_revenue",
    "operating_profit_to_profit_before_tax", "invesment_profit_to_profit_before_tax",
    "non_operating_profit_to_profit_before_tax", "income_tax_to_profit_before_tax",
    "adjusted_profit_to_total_profit", "debt_to_asset_ratio", "equity_multiplier",
    "current_asset_to_total_asset", "non_current_asset_to_total_asset",
    "interest_bearing_debt_to_capital", "current_debt_to_total_debt",
    "non_current_debt_to_total_debt", "current_ratio", "quick_ratio", "super_quick_ratio",
    "ebit_to_debt", "ocf_to_debt", "ocf_to_interest_bearing_debt", "ocf_to_current_ratio",
    "ocf_to_net_debt", "time_interest_earned_ratio", "account_payable_turnover_rate",
    "account_payable_turnover_days", "account_receivable_turnover_days", "inventory_turnover",
    "account_receivable_turnover_rate", "current_asset_turnover", "fixed_asset_turnover",
    "total_asset_turnover", "inc_earnings_per_share", "inc_diluted_earnings_per_share",
    "inc_operating_revenue", "inc_gross_profit", "inc_profit_before_tax", "inc_net_profit",
    "inc_adjusted_net_profit", "inc_cash_from_operations", "inc_return_on_equity",
    "inc_book_per_share", "inc_total_asset", "du_return_on_equity", "du_equity_multiplier",
    "du_profit_margin", "du_return_on_sales", "non_recurring_profit_and_loss",
    "adjusted_net_profit", "ebit", "working_capital", "net_working_capital", "retained_earnings",
    "interest_bearing_debt", "net_debt", "non_interest_bearing_current_debt",
    "non_interest_bearing_non_current_debt", "non_operating_net_profit", "other_operating_income",
    "inventory_shrinkage", "operating_expense", "investment_income", "subsidy_income",
    "pnl_adjustment", "profit_from_ma", "retained_profit_at_beginning",
    "profit_available_for_distribution", "statutory_welfare_reserve",
    "staff_incentive_welfare_reserve", "profit_available_for_owner_distribution",
    "preferred_stock_dividends", "ordinary_stock_dividends", "revenue", "operating_revenue",
    "sales_discount", "total_expense", "cost_of_goods_sold", "sales_tax", "gross_profit",
    "selling_expense", "ga_expense", "financing_expense", "exchange_gains_or_losses",
    "asset_depreciation", "profit_from_operation", "non_operating_revenue",
    "non_operating_expense", "disposal_loss_on_asset", "profit_before_tax", "income_tax",
    "unrealised_investment_losses", "income_tax_refund", "net_profit",
    "net_profit_parent_company", "enterprise_expansion_reserve", "other_surplus_reserve",
    "basic_earnings_per_share", "other_income", "total_income", "total_income_parent_company",
    "total_income_minority", "cash", "financial_asset_held_for_trading", "cash_equivalent",
    "bill_receivable", "devidend_receivable", "interest_receivable", "bad_debt_reserve",
    "prepayment", "subsidy_receivable", "prepaid_tax", "inventory", "deferred_expense",
    "contract_work", "long_term_debt_due_one_year", "non_current_debt_due_one_year",
    "other_current_assets", "current_assets", "financial_asset_available_for_sale",
    "financial_asset_hold_to_maturity", "real_estate_investment", "long_term_equity_investment",
    "long_term_receivables", "net_long_term_equity_investment", "engineer_material",
    "construction_in_progress", "fixed_asset_to_be_disposed", "capitalized_biological_assets",
    "oil_and_gas_assets", "intangible_assets", "impairment_intangible_assets", "goodwill",
    "long_term_deferred_expenses", "deferred_income_tax_assets", "other_non_current_assets",
    "non_current_assets", "total_assets", "short_term_loans", "financial_liabilities",
    "notes_payable", "accts_payable", "advance_from_customers", "proxy_sale_revenue",
    "payroll_payable", "dividend_payable", "tax_payable", "interest_payable",
    "other_fees_payable", "other_payable", "short_term_debt", "accrued_expense",
    "estimated_liabilities", "deferred_income", "other_current_liabilities",
    "current_liabilities", "long_term_loans", "bond_payable", "long_term_payable",
    "grants_received", "deferred_income_tax_liabilities", "other_non_current_liabilities",
    "non_current_liabilities", "total_liabilities", "paid_in_capital", "investment_refund",
    "capital_reserve", "surplus_reserve", "unrealised_investment_loss", "undistributed_profit",
    "equity_parent_company", "total_equity", "minority_interest", "total_equity_and_liabilities",
    "provision", "deferred_revenue", "current_investment", "current_investment_reserve",
    "net_current_investment", "accts_receivable", "other_accts_receivable",
    "net_accts_receivable", "other_receivables", "inventory_depreciation_reserve",
    "net_inventory", "long_term_debt_investment", "other_long_term_investment",
    "long_term_investment", "provision_long_term_investment", "net_long_term_debt_investment",
    "net_long_term_investment", "cost_fixed_assets", "accumulated_depreciation",
    "net_val_fixed_assets", "depreciation_reserve", "net_fixed_assets", "total_fixed_assets",
    "deferred_charges", "other_long_term_assets", "total_intangible_and_other_assets",
    "walfare_payable", "internal_accts_payable", "long_term_liabilities_due_one_year",
    "housing_revolving_funds", "other_long_term_liabilities", "long_term_liabilities",
    "statutory_reserve", "rental_cash", "refunds_of_vat", "refunds_of_other_taxes",
    "cash_paid_for_rental", "cash_received_from_disposal_of_investment",
    "cash_received_from_dividend", "cash_received_from_interest", "cash_paid_for_asset",
    "cash_received_from_equity_investors", "cash_received_from_debt_investors",
    "cash_received_from_sales_of_goods", "refunds_of_taxes",
    "cash_from_other_operating_activities", "cash_from_operating_activities",
    "cash_paid_for_goods_and_services", "cash_paid_for_employee", "cash_paid_for_taxes",
    "cash_paid_for_other_operation_activities", "cash_paid_for_operation_activities",
    "cash_flow_from_operating_activities", "cash_received_from_disposal_of_asset",
    "cash_received_from_other_investment_activities", "cash_received_from_investment_activities",
    "cash_paid_to_acquire_investment", "cash_paid_for_other_investment_activities",
    "cash_paid_for_investment_activities", "cash_flow_from_investing_activities",
    "cash_received_from_investors", "cash_received_from_financial_institution_borrows",
    "cash_received_from_other_financing_activities", "cash_received_from_financing_activities",
    "cash_paid_for_debt", "cash_paid_for_dividend_and_interest",
    "cash_paid_for_other_financing_activities", "cash_paid_to_financing_activities",
    "cash_flow_from_financing_activities", "capital",
};

// This text is the docstring of the module function `Factor` registered below. It reaches users
// through `help()`.
const char* DOC_FACTOR = R"(
    基本叶子节点因子

    Parameters
    ----------
    name: str
        因子名,可以为:
        * 行情因子(默认后复权, 添加_unadjusted为不复权), open, close, high, low, volume, total_turnover
        * 财务因子, num_trades, pb_ratio, pe_ratio, market_cap, ..., etc.
        * 私有因子(private.因子名)

    Notes
    -----
    财务因子名可以通过`ostrel.get_all_factor_names()`获取
    )";

// This is a heap copy of the module, set during module init and never freed. `intern` reaches the
// `_factors` cache through it, so it must be set before `Factor` can be called.
py::module_* M = nullptr;
// This stays null until the `_Factor` class exists. Both `intern` and `__eq__` dereference it, so
// nothing that calls them may run before it is set.
py::object* FactorClass = nullptr;

// Factor(name): one shared leaf per name for the life of the process.
py::object intern(py::object name) {
  // The cache dict is read from the module attribute on every call, so it is whatever `_factors`
  // holds at that moment.
  py::dict factors = M->attr("_factors");
  // This returns a borrowed reference when the key is present. It returns null with no error set
  // when the key is absent, and null with an error set when hashing or comparing the name fails.
  PyObject* found = PyDict_GetItemWithError(factors.ptr(), name.ptr());
  // The dict keeps its own reference, so the borrowed pointer gets a new reference before it is
  // returned. A second Factor('close') therefore returns the very object the first call stored.
  if (found) return py::reinterpret_borrow<py::object>(found);
  // A null result is a plain miss only when no error is pending; otherwise the failure is raised
  // before anything is built.
  if (PyErr_Occurred()) throw py::error_already_set();  // unhashable name: nothing stored
  // A new `_Factor` is built, and its `__init__` stores the given name as `name`.
  py::object leaf = (*FactorClass)(name);
  // A later call with an equal name that hashes the same finds this object, so every equal name
  // maps to one leaf.
  factors[name] = leaf;
  return leaf;
}

// `N` is deduced from the array's declared size, so each catalogue walks its whole array without a
// separate count.
template <std::size_t N>
void make_catalogue(py::module_& m, const char* name, const char* const (&fields)[N]) {
  // This namespace becomes the class body of the catalogue.
  py::dict ns;
  // With `__module__` and `__qualname__` set, the class reports this module and its own name in
  // its repr rather than the builtins.
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  // `Factor` is read back from the module, so every attribute goes through `intern`. This requires
  // that `Factor` was defined before this runs.
  py::object factory = m.attr("Factor");
  // Because of interning, an attribute such as `Pricing.close` is the same object that
  // Factor('close') returns anywhere else.
  for (const char* field : fields) ns[py::str(field)] = factory(py::str(field));
  // Calling the builtin `type` with a name, bases and namespace creates a class, as a class
  // statement would.
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  // An empty bases tuple gives a class whose only base is `object`. It is never instantiated, only
  // read for its attributes.
  m.attr(name) = type(py::str(name), py::tuple(), ns);
}

}  // namespace

// The steps run in an order each one needs: the base class is imported, `_Factor` is built and
// recorded, the cache is created, `Factor` is defined, and only then are the catalogues filled by
// calling `Factor`.
PYBIND11_MODULE(leaf, m) {
  // While this options object lives, pybind11 adds no generated signatures to the docstrings
  // defined here. The text signature set at the end supplies one instead.
  py::options options;
  options.disable_function_signatures();
  M = new py::module_(m);
  // The import happens when the module loads, so a failure here makes importing this module fail.
  py::object leaf_base = py::module_::import("tessivo.interface").attr("LeafFactor");
  m.attr("LeafFactor") = leaf_base;
  // The public names are the two catalogues and `Factor`, not `_Factor` or the re-exported base.
  py::list all;
  all.append("Pricing");
  all.append("Fundamentals");
  all.append("Factor");
  m.attr("__all__") = all;

  // The class is built with the imported `LeafFactor` as its base, as the tuple passes it.
  ClassBuilder factor(m, "_Factor", py::make_tuple(leaf_base));
  factor
      .def_init([](py::object self, py::object name) { self.attr("name") = name; },
                py::arg("self"), py::arg("name"))
      .def("__hash__", [](py::object self) { return py::int_(py::hash(self.attr("name"))); })
      .def("__repr__", [](py::object self) { return py::str("Factor({!r})").format(self.attr("name")); })
      .def("get_series",
           [](py::object self, py::object data_source, py::object order_book_id, py::object end_date,
              py::object length) {
             // The data source does the work. The arguments are passed in the order code, this
             // leaf's name, end date, length.
             return data_source.attr("get_factor")(order_book_id, self.attr("name"), end_date, length);
           },
           py::arg("data_source"), py::arg("order_book_id"), py::arg("end_date"), py::arg("length"))
      .def("__eq__", [](py::object self, py::object other) -> py::object {
        // Anything that is not a `_Factor` compares unequal here, including a plain string equal
        // to the name.
        if (!is_instance(other, *FactorClass)) return py::bool_(false);
        // Two leaves are equal when their names are equal, which matches `__hash__` hashing only
        // the name.
        return other.attr("name").attr("__eq__")(self.attr("name"));
      });
  // This records the class that `intern` instantiates and `__eq__` tests against. It comes after
  // the class is complete and before `Factor` is registered.
  FactorClass = new py::object(factor.cls());

  // Each load of the module starts with an empty cache, so leaves are shared only within this
  // module object.
  m.attr("_factors") = py::dict();
  // `Factor` is a function, not the class. Calling it returns the cached leaf or creates and
  // stores one.
  m.def("Factor", &intern, py::arg("name"), DOC_FACTOR);

  // Building a catalogue creates and interns a leaf for every field in it, all at import.
  make_catalogue(m, "Pricing", PRICING_FIELDS);
  make_catalogue(m, "Fundamentals", FUNDAMENTAL_FIELDS);

  // This supplies the `(name)` signature that was left out when signatures were disabled above.
  tessivo_py::text_signatures(m, {
      {"Factor", "(name)"},
  });
}
