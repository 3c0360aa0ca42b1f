# Sourced by scripts/quickstart and scripts/listener: the instance home's programs and libraries,
# copied from a build into home/bin. The copies are the instance's own, so a rebuild never
# changes what a running instance runs.

# Copies a file where the target differs (or is a link), by a new file moved into place: a
# process that has the old one open or mapped keeps it.
copy_changed() {  # <source> <target>
  if [ -f "$2" ] && [ ! -L "$2" ] && cmp -s "$1" "$2"; then return 0; fi
  cp "$1" "$2.new" && mv -f "$2.new" "$2"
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
