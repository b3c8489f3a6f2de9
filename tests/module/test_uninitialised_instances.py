"""Objects made by `Cls.__new__(Cls)` without `__init__` hold no engine value:
touching one raises TypeError instead of handing the engine uninitialised
memory (which crashed, or asked for an allocation of some random size)."""

import subprocess
import sys
import textwrap

# Every class of the module and its submodules; every property read and every
# method called without arguments on a bare instance. Runs in a process of its
# own: the fault this guards against kills the process.
SCRIPT = textwrap.dedent("""
    import enum
    import inspect
    from tovaline_engine import _tovaline

    modules = [_tovaline] + [m for m in vars(_tovaline).values() if inspect.ismodule(m)]
    classes = {cls for module in modules for cls in vars(module).values()
               if isinstance(cls, type) and type(cls).__name__ == "pybind11_type"}
    touched, wrong = 0, []
    for cls in sorted(classes, key=lambda c: c.__qualname__):
        if issubclass(cls, enum.Enum) or hasattr(cls, "__members__"):
            continue
        for name in dir(cls):
            if name.startswith("__"):
                continue
            member = inspect.getattr_static(cls, name)
            bare = cls.__new__(cls)
            try:
                value = getattr(bare, name)
                if isinstance(member, property):
                    wrong.append(f"{cls.__name__}.{name} read {value!r}")
                    continue
                if not callable(value) or isinstance(member, (staticmethod, classmethod)) or inspect.isclass(value):
                    continue
                value()
                wrong.append(f"{cls.__name__}.{name}() returned")
            except TypeError:
                touched += 1
            except Exception as error:
                wrong.append(f"{cls.__name__}.{name}: {type(error).__name__}: {error}")
    print(touched)
    print("\\n".join(wrong))
""")


def test_every_class_refuses_an_instance_made_without_init():
    done = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    touched, *wrong = done.stdout.splitlines()
    assert int(touched) > 300
    assert [line for line in wrong if line] == []
