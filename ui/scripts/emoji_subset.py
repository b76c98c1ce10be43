#!/usr/bin/python3
"""Writes the page's colour-emoji font: Noto Color Emoji cut down to the country flags
(regional-indicator pairs and the black flag with tag letters) and the few other emoji the
page shows, because Windows draws no flag emoji of its own."""
import sys

from fontTools import subset

SOURCE = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"
# Regional indicators A-Z, the black flag, tag letters a-z and the cancel tag, the robot
# (support's AI replies) and the globe (automatic node choice).
UNICODES = "U+1F1E6-1F1FF,U+1F3F4,U+E0061-E007A,U+E007F,U+1F916,U+1F310"


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: emoji_subset.py OUT.ttf", file=sys.stderr)
        return 2
    # The flags are ligatures of their sequences: every layout feature stays.
    return subset.main([SOURCE, "--unicodes=" + UNICODES, "--layout-features=*",
                        "--output-file=" + sys.argv[1]]) or 0


if __name__ == "__main__":
    sys.exit(main())
