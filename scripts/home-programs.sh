# Sourced by scripts/quickstart, scripts/listener and scripts/pgcluster: the instance home's
# programs and libraries, copied from a build into home/bin, and a cluster's modules. The copies
# are the instance's own, so a rebuild never changes what a running instance runs.

# Copies a file where the target differs (or is a link), by a new file (of the mode when one is
# given) moved into place: a process that has the old one open or mapped keeps it whole, where a
# copy over it would change the code of a running program or a PostgreSQL backend under it.
copy_changed() {  # <source> <target> [mode]
  if [ -f "$2" ] && [ ! -L "$2" ] && cmp -s "$1" "$2"; then return 0; fi
  cp "$1" "$2.new.$$" && { [ -z "${3:-}" ] || chmod "$3" "$2.new.$$"; } && mv -f "$2.new.$$" "$2"
}

# The build's modules into a cluster's module folder, each one that differs by copy_changed
# (readable by the server's account): backends that have the old one loaded keep it.
modules_into() {  # <build's module folder> <cluster's module folder>
  local module
  compgen -G "$1/*.so" >/dev/null || return 0
  for module in "$1"/*.so; do copy_changed "$module" "$2/${module##*/}" 644 || return 1; done
}

home_programs() {  # <build> <home>
  local build=$1 bin=$2/bin file
  mkdir -p "$bin"
  # The server program finds its library beside it ($ORIGIN), gvblayer and the plug-in host the
  # client library.
  for file in platform/setup/gvbsetup server/listener/hubctl platform/tendr/tendr tools/layer/gvblayer \
              server/tendr/libtendrdb281.so server/svrsys/libgvbdb2srvr81.so client/core/libgvb81.so; do
    [ -f "$build/$file" ] && copy_changed "$build/$file" "$bin/${file##*/}"
  done
  return 0
}
