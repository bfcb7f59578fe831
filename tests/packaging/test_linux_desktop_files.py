"""The desktop entry and the AppStream metadata the Debian package installs, validated by the desktop's
own tools and held to the program's version and names."""
import configparser
import os
import subprocess
import xml.etree.ElementTree as ElementTree
from pathlib import Path

SOURCE = Path(os.environ["ZELVO_SOURCE_DIR"])
VERSION = os.environ["ZELVO_VERSION"]
METAINFO = Path(os.environ["ZELVO_METAINFO"])
DESKTOP_ENTRY = SOURCE / "deploy/linux/de.zelvo.ai-rivuvu.desktop"


def validate(command):
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout + result.stderr


def test_desktop_entry_is_valid_and_starts_the_installed_command():
    assert validate(["desktop-file-validate", str(DESKTOP_ENTRY)]) == ""
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(DESKTOP_ENTRY, encoding="utf-8")
    group = entry["Desktop Entry"]
    assert (group["Exec"], group["TryExec"], group["Icon"]) == ("zelvo-ai-rivuvu", "zelvo-ai-rivuvu", "de.zelvo.ai-rivuvu")


def test_metainfo_is_valid_and_carries_the_project_version():
    # Pedantic findings are shown but do not fail: the one there is, a hyphen in the component ID, is the
    # price of one identifier on every platform (Info.plist, desktop entry, single-instance socket).
    report = validate(["appstreamcli", "validate", "--no-net", "--pedantic", str(METAINFO)])
    assert [line for line in report.splitlines() if line.startswith(("E:", "W:"))] == [], report
    component = ElementTree.parse(METAINFO).getroot()
    assert component.findtext("id") == "de.zelvo.ai-rivuvu"
    assert component.find("launchable").text == DESKTOP_ENTRY.name
    assert [release.get("version") for release in component.iter("release")] == [VERSION]
    # The screenshots are published from docs/screenshots under the homepage.
    images = list(component.iter("image"))
    assert images
    for image in images:
        assert (SOURCE / "docs/screenshots" / image.text.rsplit("/", 1)[1]).is_file(), image.text
