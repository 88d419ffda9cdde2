#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those missing).
set -euo pipefail
need=()
# GStreamer: the plugin's development files, gst-launch-1.0 and the containers of its tests.
# None of these holds an MPEG-4 video codec; gstreamer1.0-libav must never be added (it does).
gst="libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good"
# mkvtoolnix: mkvinfo reads back the Matroska output; man-db and groff-base check the manual pages.
# openssh-server, openssh-client and rsync: the farm test's own ssh hosts (--transfer).
# debhelper, dpkg-dev and lintian build and check the Debian packages (scripts/package-test.sh);
# python3-matplotlib draws the figures of tools/rdcurves.py --plot.
for pkg in cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev parallel python3 $gst \
  mkvtoolnix man-db groff-base openssh-server openssh-client rsync \
  debhelper dpkg-dev lintian pkg-config python3-matplotlib \
  g++-aarch64-linux-gnu qemu-user; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0
SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
