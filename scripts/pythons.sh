# Sourced by scripts/wheels.sh and scripts/test_wheels.sh: the CPython
# versions the wheels are built for, and where to find their interpreters.

wheel_python_versions=(3.10 3.11 3.12 3.13)

pyenv_roots() {  # pyenv's root and ~/.pyenv, once each
  printf '%s\n' "$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-}")" "$HOME/.pyenv" | awk 'NF && !seen[$0]++'
}

# find_cpython 3.11 prints the path of a CPython 3.11 interpreter: pyenv's
# newest 3.11.x first ($(pyenv root), then ~/.pyenv), then python3.11 on PATH.
# Free-threaded builds are passed over: they need wheels of their own (cp313t).
find_cpython() {
  local version=$1 root candidate roots candidates=()
  mapfile -t roots < <(pyenv_roots)
  for root in "${roots[@]}"; do
    [ -n "$root" ] && [ -d "$root/versions" ] || continue
    while IFS= read -r candidate; do
      candidates+=("$candidate")
    done < <(ls -d "$root"/versions/"$version"*/bin/python"$version" 2>/dev/null | sort -rV)
  done
  candidate=$(command -v "python$version" 2>/dev/null || true)
  [ -n "$candidate" ] && candidates+=("$candidate")
  for candidate in "${candidates[@]}"; do
    [ -x "$candidate" ] || continue
    if "$candidate" - "$version" >/dev/null 2>&1 <<'EOF'
import platform, sys, sysconfig
wanted = tuple(int(number) for number in sys.argv[1].split("."))
sys.exit(not (sys.version_info[:2] == wanted and platform.python_implementation() == "CPython"
              and not sysconfig.get_config_var("Py_GIL_DISABLED")))
EOF
    then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# find_cpythons 3.10 3.11 ... fills the associative array `pythons` (version ->
# interpreter), or names every missing version and where it was looked for.
find_cpythons() {
  local version missing=()
  for version in "$@"; do
    pythons[$version]=$(find_cpython "$version") || missing+=("$version")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local root roots places
    mapfile -t roots < <(pyenv_roots)
    for version in "${missing[@]}"; do
      places=""
      for root in "${roots[@]}"; do
        places+="$root/versions/$version*/bin/python$version, "
      done
      echo "error: CPython $version was not found (looked for ${places}python$version on PATH);" \
           "install it, e.g. with 'pyenv install $version'" >&2
    done
    return 1
  fi
}
