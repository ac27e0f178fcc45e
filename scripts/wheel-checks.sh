# Sourced by check-wheel.sh and check-aarch64.sh (bash, from the clone's
# root): what they check in a built wheel, whichever machine it is for.
#
#   wheel_auditwheel_verdict WHEEL   auditwheel finds WHEEL's own tag, and no library to graft
#   wheel_module_checks WHEEL DIR [BINUTILS_PREFIX]
#                                    unpacks WHEEL into DIR; its module needs nothing but
#                                    glibc's libraries and exports nothing but PyInit__core
#                                    (with a prefix such as aarch64-linux-gnu-, another
#                                    machine's module, read with that machine's binutils)
#   wheel_stage DIR WHEEL            DIR gets WHEEL, constraints.txt and tests/wheel (as wheel/)
#   wheel_pypi_install DIR           prints the bash commands that make DIR/venv, a fresh
#                                    virtual environment without system site packages, and
#                                    install the wheel staged there with its extras from PyPI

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

wheel_stage() {
  mkdir -p "$1"
  cp "$2" constraints.txt "$1/"
  cp -r tests/wheel "$1/wheel"
}

wheel_pypi_install() {
  cat <<EOF
cd "$1"
python3 -m venv venv
venv/bin/python -m pip install -q -c constraints.txt "\$(ls ostrel-*.whl)[devplane,inspect]"
EOF
}
