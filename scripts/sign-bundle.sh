#!/usr/bin/env bash
# Signs the bundle on macOS with the hardened runtime and the camera entitlement, then
# verifies the signature. Run it after every step that changes the bundle's files
# (cmake --install rewrites load paths, which breaks an earlier signature).
#   sign-bundle.sh APP [ENTITLEMENTS]
# CODESIGN_IDENTITY names the signing identity; unset or "-", the signature is ad hoc
# (enough to run here, not to ship: notarisation needs a Developer ID).
set -euo pipefail
app="${1:?usage: sign-bundle.sh APP [ENTITLEMENTS]}"
root="$(cd "$(dirname "$0")/.." && pwd)"
entitlements="${2:-$root/packaging/presence_detector.entitlements}"
identity="${CODESIGN_IDENTITY:--}"
timestamp=--timestamp            # a secure timestamp, which notarisation requires
[ "$identity" = "-" ] && timestamp=--timestamp=none

sign() { codesign --force --options runtime --entitlements "$entitlements" "$timestamp" --sign "$identity" "$1"; }
# From the inside out: the executable, then the bundle, whose seal covers Info.plist,
# the resources and the executable's signature.
sign "$app/Contents/MacOS/presence_detector"
sign "$app"
codesign --verify --strict --verbose=2 "$app"
