# Shared by the README's commands: package installation and the build.

say() { printf '==> %s\n' "$*"; }

# Debian packages the build, the tests and the main job need.
MORV_PACKAGES=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libtirpc-dev unixodbc unixodbc-dev libsqliteodbc odbc-postgresql sqlite3
  postgresql libmunge-dev munge
  libx11-dev libxext-dev libxss-dev xvfb libopenafs-dev libssl-dev
)

# Installs whichever of MORV_PACKAGES are missing (needs root).
install_packages() {
  local missing=()
  for p in "${MORV_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    say "packages: all present"
    return 0
  fi
  say "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# configure_build DIR [cmake args...]
configure_build() {
  local dir=$1; shift
  cmake -S "$MORV_TOP" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

jobs_count() { nproc 2>/dev/null || echo 4; }
