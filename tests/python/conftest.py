import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "python"))  # velmora_tools; its _native is in the build
_build = os.environ.get("VELMORA_BUILD_DIR")
if _build:
    sys.path.insert(0, str(Path(_build).resolve() / "python"))
elif (ROOT / "build" / "python").is_dir():
    sys.path.insert(0, str(ROOT / "build" / "python"))
