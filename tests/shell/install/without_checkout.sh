#!/bin/sh
# without_checkout.sh DIR... -- PROGRAM [ARGS...]
#
# Runs PROGRAM with every DIR hidden under an empty file system, in a mount namespace of
# its own, so nothing of the checkout, its build or its Python environment can be
# reached. Where a mount namespace cannot be made (no privilege), it says so on standard
# error and runs PROGRAM as it is: the installed tree is still a copy away from where it
# was installed.
if unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private sh -c '
    while [ "$1" != "--" ]; do
      # A folder inside one hidden already is gone with it.
      if [ -d "$1" ]; then mount -t tmpfs -o size=64k,mode=755 hidden "$1" || exit 125; fi
      shift
    done
    shift
    exec "$@"' sh "$@"
fi
echo "without_checkout.sh: no mount namespace here, the checkout stays reachable" >&2
while [ "$1" != "--" ]; do shift; done
shift
exec "$@"
