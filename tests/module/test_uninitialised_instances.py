"""Guards every class of the module shares, checked by walking them all, each
walk in a process of its own (the faults they guard against kill the process):

- objects made by `Cls.__new__(Cls)` without `__init__` hold no engine value:
  touching one raises TypeError instead of handing the engine uninitialised
  memory (which crashed, or asked for an allocation of some random size);
- pickling with any protocol, `copy` and a plain `obj.__reduce__()` raise
  TypeError (protocols 0 and 1 and `__reduce__` ended the process), except for
  the enumerations, which round-trip."""

import subprocess
import sys
import textwrap

# Every class of the module and its submodules, enumerations apart.
EVERY_CLASS = textwrap.dedent("""
    import enum
    import inspect
    from tovaline_engine import _tovaline

    modules = [_tovaline] + [m for m in vars(_tovaline).values() if inspect.ismodule(m)]
    classes = {cls for module in modules for cls in vars(module).values()
               if isinstance(cls, type) and type(cls).__name__ == "pybind11_type"}
    classes = sorted(classes, key=lambda c: c.__qualname__)
    enumerations = [cls for cls in classes if issubclass(cls, enum.Enum) or hasattr(cls, "__members__")]
    records = [cls for cls in classes if cls not in enumerations]
""")

# Every property read and every method called without arguments on a bare instance.
WITHOUT_INIT = EVERY_CLASS + textwrap.dedent("""
    touched, wrong = 0, []
    for cls in records:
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

# Every way to pickle or copy, on a bare instance of every class (the old
# protocols never reach the value) and on every member of every enumeration.
PICKLING = EVERY_CLASS + textwrap.dedent("""
    import copy
    import pickle

    ways = {f"pickle protocol {p}": (lambda p: lambda o: pickle.loads(pickle.dumps(o, protocol=p)))(p)
            for p in range(pickle.HIGHEST_PROTOCOL + 1)}
    ways["__reduce__()"] = lambda o: o.__reduce__()
    ways["__reduce_ex__(1)"] = lambda o: o.__reduce_ex__(1)
    ways["copy.copy"] = copy.copy
    ways["copy.deepcopy"] = copy.deepcopy

    checked, wrong = 0, []
    for cls in records:
        instances = [cls.__new__(cls)]
        try:  # a Python subclass inherits the rule
            subclass = type("Sub" + cls.__name__, (cls,), {})
            instances.append(subclass.__new__(subclass))
        except TypeError:
            pass  # a class that takes no subclasses
        for obj in instances:
            for way, use in ways.items():
                try:
                    use(obj)
                    wrong.append(f"{type(obj).__name__}: {way} succeeded")
                except TypeError as error:
                    if "cannot pickle" not in str(error):
                        wrong.append(f"{type(obj).__name__}: {way}: {error}")
                    checked += 1
                except Exception as error:
                    wrong.append(f"{type(obj).__name__}: {way}: {type(error).__name__}: {error}")
    for cls in enumerations:
        for member in cls.__members__.values():
            for way, use in ways.items():
                if way.startswith("__reduce"):
                    use(member)
                elif use(member) != member:
                    wrong.append(f"{cls.__name__}.{member.name}: {way} gave another member")
                checked += 1
    print(checked)
    print("\\n".join(wrong))
""")


def run_walk(script):
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    checked, *wrong = done.stdout.splitlines()
    return int(checked), [line for line in wrong if line]


def test_every_class_refuses_an_instance_made_without_init():
    touched, wrong = run_walk(WITHOUT_INIT)
    assert touched > 300
    assert wrong == []


def test_every_class_refuses_pickling_and_every_enumeration_round_trips():
    checked, wrong = run_walk(PICKLING)
    assert checked > 1000
    assert wrong == []
