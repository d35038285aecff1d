#!/usr/bin/env bash
# Builds the desktop package Kelvora-{version}-x86_64.AppImage from this checkout in one step:
#   scripts/package.sh [OUTPUT_DIR] [-DNAME=VALUE ...]   (default: dist/; the build goes to build-package/, or to
#                                                         $KELVORA_PACKAGE_BUILD_DIR; the settings go to CMake)
# A Release build with KELVORA_PACKAGED_BUILD=ON, an AppDir with the three programs, the data files, the
# desktop file, the icon and the shared libraries a desktop cannot be assumed to have, squashed and appended to
# our own package runtime. glibc and the system's graphics, font and session libraries are never bundled.
set -euo pipefail
cd "$(dirname "$0")/.."
out_dir=dist
if (($#)) && [[ $1 != -D* ]]; then out_dir=$1; shift; fi
out_dir=$(realpath -m "$out_dir")
for setting in "$@"; do
  [[ $setting == -D?*=* ]] || { echo "package: '$setting' is not a CMake setting -DNAME=VALUE" >&2; exit 2; }
done
build=${KELVORA_PACKAGE_BUILD_DIR:-build-package}
scripts/install-deps.sh --gui --package

echo "== build ($build, Release, packaged)"
KELVORA_BUILD_TARGETS="kelvora-gui kelvora kelvora-update-helper kelvora-appimage-runtime" \
  scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DKELVORA_GUI=ON -DKELVORA_TESTS=OFF \
  -DKELVORA_PACKAGED_BUILD=ON "$@"
runtime=$build/packaging/runtime/kelvora-appimage-runtime
[[ -x $runtime ]] || { echo "package: the runtime was not built (libsquashfuse-dev, libfuse3-dev)" >&2; exit 1; }
version=$("$build/src/gui/kelvora-gui" --build-info | python3 -c 'import json,sys; print(json.load(sys.stdin)["version"])')
[[ $version =~ ^[A-Za-z0-9.+-]+$ ]] || { echo "package: unexpected version '$version'" >&2; exit 1; }

appdir=$build/AppDir
rm -rf "$appdir"
mkdir -p "$appdir/usr/bin" "$appdir/usr/lib/qt6/plugins" "$appdir/usr/share/kelvora/resources" \
         "$appdir/usr/share/applications" "$appdir/usr/share/icons/hicolor/scalable/apps" \
         "$appdir/usr/share/icons/hicolor/256x256/apps"
echo "== AppDir"
cp "$build/src/gui/kelvora-gui" "$build/src/cli/kelvora" "$build/src/helper/kelvora-update-helper" "$appdir/usr/bin/"
cp packaging/qt.conf "$appdir/usr/bin/qt.conf"
ln -s usr/bin/kelvora-gui "$appdir/AppRun"
cp resources/*.svg resources/*.png "$appdir/usr/share/kelvora/resources/"
cp -r resources/diagnostics "$appdir/usr/share/kelvora/diagnostics"
desktop-file-validate packaging/kelvora.desktop
cp packaging/kelvora.desktop "$appdir/kelvora.desktop"
cp packaging/kelvora.desktop "$appdir/usr/share/applications/kelvora.desktop"
cp resources/kelvora-icon.svg "$appdir/kelvora.svg"
cp resources/kelvora-icon.svg "$appdir/usr/share/icons/hicolor/scalable/apps/kelvora.svg"
cp resources/kelvora-icon.png "$appdir/usr/share/icons/hicolor/256x256/apps/kelvora.png"
cp resources/kelvora-icon.png "$appdir/.DirIcon"

# Qt's X11 and Wayland platforms, SVG images and icons, and what those need to run.
plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS)
for entry in platforms/libqxcb.so platforms/libqwayland-generic.so platforms/libqwayland-egl.so \
             imageformats/libqsvg.so iconengines/libqsvgicon.so xcbglintegrations platforminputcontexts \
             wayland-shell-integration wayland-decoration-client wayland-graphics-integration-client; do
  if [[ ! -e $plugins/$entry ]]; then
    echo "package: Qt plug-in $entry is missing (qt6-wayland, qt6-svg-dev)" >&2
    exit 1
  fi
  mkdir -p "$(dirname "$appdir/usr/lib/qt6/plugins/$entry")"
  cp -r "$plugins/$entry" "$appdir/usr/lib/qt6/plugins/$entry"
done

# Never bundled: glibc, the compiler's runtime (every distribution as new as the glibc this build needs has a
# libstdc++ at least as new), and what must match the machine: graphics drivers, the X connection, fonts,
# the session bus, udev and sound.
excluded='^(ld-linux.*|libc|libm|libdl|libpthread|librt|libresolv|libutil|libnsl|libanl|libmvec|libBrokenLocale'
excluded+='|libstdc\+\+|libgcc_s|libGL|libGLX|libEGL|libGLdispatch|libOpenGL|libGLESv2|libgbm|libdrm'
excluded+='|libxcb|libX11|libX11-xcb|libXau|libXdmcp|libfontconfig|libfreetype|libharfbuzz|libexpat|libz'
excluded+='|libdbus-1|libsystemd|libudev|libasound)\.so'
queue=()
while IFS= read -r -d '' file; do queue+=("$file"); done \
  < <(find "$appdir/usr/bin" "$appdir/usr/lib/qt6/plugins" -type f -name '*' ! -name qt.conf -print0)
declare -A bundled=()
while ((${#queue[@]})); do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  declare -A where=()
  while read -r name _ path _; do
    [[ $path == not ]] && { echo "package: $file needs $name, which is not installed" >&2; exit 1; }
    [[ -n $path && $path == /* ]] && where[$name]=$path
  done < <(ldd "$file" | grep '=>')
  for name in $(readelf -d "$file" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p'); do
    [[ $name =~ $excluded ]] && continue
    [[ -v bundled[$name] ]] && continue
    [[ -v where[$name] ]] || { echo "package: cannot resolve $name of $file" >&2; exit 1; }
    cp -L "${where[$name]}" "$appdir/usr/lib/$name"
    bundled[$name]=1
    queue+=("$appdir/usr/lib/$name")
  done
  unset where
done
echo "bundled ${#bundled[@]} libraries"

echo "== squashfs and runtime"
mkdir -p "$out_dir"
output=$out_dir/Kelvora-$version-x86_64.AppImage
squashfs=$build/kelvora.squashfs
mksquashfs "$appdir" "$squashfs" -noappend -all-root -comp zstd -quiet >/dev/null
cat "$runtime" "$squashfs" > "$output.part"
chmod 0755 "$output.part"
mv "$output.part" "$output"
[[ $(od -An -tx1 -j8 -N3 "$output" | tr -d ' ') == 414902 ]] || { echo "package: type-2 mark missing" >&2; exit 1; }
echo "$output ($(stat -c %s "$output") bytes)"
