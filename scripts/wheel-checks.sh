# Sourced by check-wheel.sh and check-aarch64.sh (bash, from the clone's
# root): what they check in a built wheel, whichever machine it is for.
#
#   wheel_auditwheel_verdict WHEEL   auditwheel finds WHEEL's own tag, and no library to graft
#   wheel_module_checks WHEEL DIR [BINUTILS_PREFIX]
#                                    unpacks WHEEL into DIR; its module needs nothing but
#                                    glibc's libraries and exports nothing but PyInit__core
#                                    (with a prefix such as aarch64-linux-gnu-, another
#                                    machine's module, read with that machine's binutils)
#   wheel_glibc_floor MODULE FLOOR [BINUTILS_PREFIX]
#                                    every glibc symbol version MODULE needs is FLOOR or older,
#                                    and every other symbol it takes from outside is Python's
#   wheel_loader_check ROOT MODULE   the loader of ROOT (a bare root, bare-root.sh) resolves
#                                    every library and versioned symbol of MODULE
#   wheel_stage DIR WHEEL            DIR gets WHEEL, constraints.txt and tests/wheel (as wheel/)
#   wheel_pypi_install DIR [PYTHON [VENV]]
#                                    prints the bash commands that make DIR/VENV (venv), a fresh
#                                    virtual environment of PYTHON (python3) without system site
#                                    packages, and install the wheel staged there with its
#                                    extras from PyPI

wheel_auditwheel_verdict() {
  .venv/bin/python -m auditwheel show --json "$1" 2>/dev/null | .venv/bin/python -c '
import json, sys
show, tag = json.load(sys.stdin), sys.argv[1].rsplit("-", 1)[1].removesuffix(".whl")
given, libs = show["overall_tag"], show["external_libs"]
assert given == tag, f"auditwheel gives {given}, the wheel says {tag}"
assert not libs, f"the wheel needs external libraries: {libs}"
print(f"auditwheel: consistent with {tag}, no external shared library")
' "$1"
}

wheel_module_checks() {
  local wheel=$1 dir=$2 tools=${3:-} module needed others exported
  .venv/bin/python -m zipfile -e "$wheel" "$dir"
  module=$(ls "$dir"/ostrel/_core*.so)
  echo "module: $(basename "$module") ($(du -k "$module" | cut -f1) KiB)"
  if [ -z "$tools" ]; then
    needed=$(ldd "$module" | awk '{print $1}' | sed 's,.*/,,' | sort)
  else
    # Not loadable here: the libraries it names itself.
    needed=$("${tools}readelf" -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
  fi
  others=$(grep -vE '^(linux-vdso\.so\.1|ld-linux-[a-z0-9-]+\.so\.[12]|lib(c|m|dl|pthread|rt)\.so\.[0-9]+)$' <<<"$needed" || true)
  [ -z "$others" ] || { echo "the module needs libraries beyond glibc's: $others" >&2; return 1; }
  exported=$("${tools}nm" -D --defined-only "$module" | awk '{print $NF}')
  [ "$exported" = PyInit__core ] || { echo "the module exports more than PyInit__core: $exported" >&2; return 1; }
  echo "module: needs only $(echo $needed), exports only PyInit__core"
}

wheel_glibc_floor() {
  local module=$1 floor=$2 tools=${3:-} undefined symbol version above="" strays
  # Global undefined symbols, each NAME@VERSION when a library version binds it.
  undefined=$("${tools}readelf" --dyn-syms -W "$module" | awk '$7 == "UND" && $5 == "GLOBAL" {print $8}')
  for symbol in $(grep '@GLIBC_' <<<"$undefined"); do
    version=${symbol##*@GLIBC_}
    [ "$(printf '%s\n' "$version" "$floor" | sort -V | tail -n 1)" = "$floor" ] || above+=" $symbol"
  done
  [ -z "$above" ] || { echo "the module needs glibc above its floor $floor:$above" >&2; return 1; }
  # An unversioned reference that is not the interpreter's would bind to
  # nothing on some machine: a symbol the floor's glibc lacks.
  strays=$(grep -v '@' <<<"$undefined" | grep -vE '^_?Py' || true)
  [ -z "$strays" ] || { echo "the module needs symbols that no library it links provides: $(echo $strays)" >&2; return 1; }
  echo "module: glibc symbols up to GLIBC_$(grep -o '@GLIBC_[0-9.]*' <<<"$undefined" | sed 's/@GLIBC_//' | sort -V | tail -n 1) (floor $floor); every other outside symbol is Python's"
}

wheel_loader_check() {
  local root=$1 module=$2 out problems
  cp "$module" "$root/tmp/_core.so"
  out=$(bare_root_run "$root" "ldd -r /tmp/_core.so 2>&1 || true")
  problems=$(grep -E 'not found|undefined symbol' <<<"$out" | grep -vE 'undefined symbol: _?Py' || true)
  grep -q 'libc\.so\.6 => /' <<<"$out" || problems+=$'\n'"libc.so.6 not resolved"
  [ -z "$problems" ] || { echo "the loader in $root rejects the module:" >&2; echo "$out" >&2; return 1; }
  echo "module: $(bare_root_run "$root" '/lib/*/libc.so.6 --version 2>/dev/null | head -n 1 || ldd --version | head -n 1') resolves every library and symbol version:"
  grep '=>' <<<"$out" | sed 's/^[[:space:]]*/  /'
}

wheel_stage() {
  mkdir -p "$1"
  cp "$2" constraints.txt "$1/"
  cp -r tests/wheel "$1/wheel"
}

wheel_pypi_install() {
  local python=${2:-python3} venv=${3:-venv}
  cat <<EOF
cd "$1"
$python -m venv $venv
$venv/bin/python -m pip install -q -c constraints.txt "\$(ls ostrel-*.whl)[devplane,inspect]"
EOF
}
