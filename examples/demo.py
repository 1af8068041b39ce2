"""Main job on the built-in demo market."""
import tessivo
import tessivo.exception as exc

print(f"tessivo {tessivo.__version__}")
for name in ("TessivoUserException", "InvalidArgument", "TessivoDataUnavailable", "InvalidUserFactor"):
    cls = getattr(exc, name)
    print(f"  {cls.__module__}.{cls.__qualname__} <- {cls.__base__.__name__}")
