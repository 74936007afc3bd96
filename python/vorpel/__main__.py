"""The `vorpel` command, installed by pip as a console script (and run by `python -m vorpel`): the
program's own command line, options, outputs and exit status, run in this process."""
import signal
import sys

from . import _vorpel


def main(argv=None):
    args = sys.argv[1:] if argv is None else [str(a) for a in argv]
    # Ctrl-C ends the run as it ends the program, not at the next Python instruction after it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    sys.stdout.flush()
    sys.stderr.flush()
    return _vorpel.main(args)


if __name__ == "__main__":
    sys.exit(main())
