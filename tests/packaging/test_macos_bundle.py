"""The macOS bundle's Info.plist, made by cmake/MacBundleFiles.cmake as the Apple build makes it, and its
entitlements: checked here because no machine of ours builds the bundle."""
import os
import plistlib
import subprocess
from pathlib import Path

SOURCE = Path(os.environ["ZELVO_SOURCE_DIR"])
VERSION = os.environ["ZELVO_VERSION"]
MIN_MACOS = os.environ["ZELVO_MIN_MACOS"]
EXECUTABLE = os.environ["ZELVO_EXECUTABLE"]


def generated_info_plist(folder):
    output = folder / "Info.plist"
    subprocess.run(["cmake", f"-DOUTPUT={output}", f"-DZELVO_VERSION={VERSION}", f"-DZELVO_MIN_MACOS={MIN_MACOS}",
                    "-P", str(SOURCE / "cmake/MacBundleFiles.cmake")], check=True)
    with open(output, "rb") as file:
        return plistlib.load(file)


def test_info_plist_names_the_executable_version_and_menu_bar_mode(tmp_path):
    plist = generated_info_plist(tmp_path)
    expected = {
        "CFBundleExecutable": EXECUTABLE,
        "CFBundlePackageType": "APPL",
        # The same identifier names the desktop entry, the AppStream component and the single-instance socket.
        "CFBundleIdentifier": "de.zelvo.ai-rivuvu",
        "CFBundleName": "ZELVO AI Rivuvu",
        "CFBundleDisplayName": "ZELVO AI Rivuvu",
        "CFBundleShortVersionString": VERSION,
        "CFBundleVersion": VERSION,
        "LSMinimumSystemVersion": MIN_MACOS,
        # A menu-bar program: no Dock icon, no application menu.
        "LSUIElement": True,
        "CFBundleIconFile": "AppIcon",
        "CFBundleDevelopmentRegion": "de",
    }
    assert {key: plist.get(key) for key in expected} == expected
    # Without it macOS refuses the Apple events to System Events and Terminal under the hardened runtime.
    assert plist.get("NSAppleEventsUsageDescription", "").strip()


def test_entitlements_are_exactly_network_client_and_apple_events():
    with open(SOURCE / "host/macos/ZELVO_AI_Bridge.entitlements", "rb") as file:
        entitlements = plistlib.load(file)
    assert entitlements == {
        "com.apple.security.network.client": True,
        "com.apple.security.automation.apple-events": True,
    }
