# On the path of the second test run: `import numpy` fails there, so the
# binding's array.array path is tested on hosts that have numpy too.
import sys

sys.modules["numpy"] = None
