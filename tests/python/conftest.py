import os
import sys

# The repository root holds source folders named like the modules; keep them
# from shadowing the built modules when pytest is started from the root.
_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _root]

# The plain NumPy / Python versions the tests compare the modules with.
sys.path.insert(0, os.path.join(_root, "tests", "reference"))
