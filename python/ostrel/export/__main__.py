import sys

from ostrel.export import main

sys.exit(main())
