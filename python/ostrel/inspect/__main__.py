import sys

from ostrel.inspect.cli import main

sys.exit(main())
