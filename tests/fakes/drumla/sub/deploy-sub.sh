#!/bin/sh
# Stand-in publisher: copies the built subscriptions to the published folder.
# Usage: deploy-sub.sh SUB_DIR PUBLISH_DIR
set -eu
mkdir -p "$2"
cp "$1"/phone-*.txt "$2"/ 2>/dev/null || true
echo "deploy-sub: выложено в $2"
