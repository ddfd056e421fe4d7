# Shared by the script tests (sourced): a scratch folder removed at exit, the file
# server on 127.0.0.1, running a command with its output captured, and checks that
# count failures instead of stopping at the first.

failures=0
work=$(mktemp -d)
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

# Serves ROOT on a free port; sets base (the URL of ROOT) and log (request log).
start_server() {
  local root=$1 port_file="$work/port.$RANDOM"
  log="$work/requests.log"
  : >"$log"
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/serve_files.py" "$root" "$port_file" "$log" &
  server_pid=$!
  # Waits for the port while the server lives, however slowly a busy machine starts it;
  # the bound is only there so that a server stuck before listening fails the test.
  local give_up=$((SECONDS + 120))
  until [ -s "$port_file" ]; do
    if ! kill -0 "$server_pid" 2>/dev/null || [ "$SECONDS" -ge "$give_up" ]; then
      echo "the test server did not start"
      exit 1
    fi
    sleep 0.05
  done
  base="http://127.0.0.1:$(cat "$port_file")"
}

# A port nothing listens on (bound, then let go).
closed_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Runs a command; sets status, out and err.
run() {
  local o="$work/out" e="$work/err"
  status=0
  "$@" >"$o" 2>"$e" </dev/null || status=$?
  out=$(cat "$o")
  err=$(cat "$e")
}

fail() {
  failures=$((failures + 1))
  printf 'FAILED [%s]: %s\n' "$case_name" "$*"
  printf '  exit %s\n  stdout:\n%s\n  stderr:\n%s\n' "$status" "$(sed 's/^/    /' <<<"$out")" \
    "$(sed 's/^/    /' <<<"$err")"
}

expect_status() { [ "$status" = "$1" ] || fail "exit $status, expected $1"; }
expect_out() { grep -qF -- "$1" <<<"$out" || fail "stdout lacks: $1"; }
expect_err() { grep -qF -- "$1" <<<"$err" || fail "stderr lacks: $1"; }
expect_file() { [ -f "$1" ] || fail "no file $1"; }
expect_no_file() { [ ! -e "$1" ] && [ ! -L "$1" ] || fail "$1 should not exist"; }
expect_same() { cmp -s "$1" "$2" || fail "$1 differs from $2"; }
# No file left under a temporary name, with a partial file's record, or in a scratch folder.
expect_clean() {
  local left
  left=$(find "$1" \( -name '*.part' -type f -o -name '*.part.validator' -o -name '.check.*' -o -name '.write-test.*' \) \
    2>/dev/null)
  [ -z "$left" ] || fail "left behind: $left"
}

begin() { case_name=$1; }

finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
