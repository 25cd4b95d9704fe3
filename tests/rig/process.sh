# Sourced by the rig's scripts.

# Whether process $1 is gone, or has ended and waits to be reaped (a server's parent may
# be slow to reap it, and a zombie still answers kill -0).
ended() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}
