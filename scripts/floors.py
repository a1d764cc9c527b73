"""The engine's floors: the one definition that scripts/include-graph and
scripts/link-check read (docs/architecture.md explains them).

A folder may include, and call, only folders of a lower level, and folders of
its own level only where SAME_LEVEL_OK says so. include/ is visible to every
floor (its headers include only include/).
"""

FLOORS = [
    ("platform", 0),
    # The manager layer's service folders (mgsource/memory/, ...) are one floor.
    ("mgsource", 1),
    ("quillon", 1),
    ("commlibs/kqcom", 1),
    # The publishing bridge stands on the networking library and the
    # publishing client.
    ("commlibs/kqcom/kqtlqn", 1.5),
    ("qxsource/base", 2),
    ("qxsource/ole", 2),
    ("qxsource/DotNet", 2),
    ("rtproxy", 3),
    ("wsockshim", 3),
    ("atadriver", 3),
    ("pharlap", 3),
    ("qxsource/typeddata", 4),
    ("qxsource/vi", 5),
    ("qxsource/exec", 6),
    ("qxsource/conn", 7),
    # The host protocol's transport (connection, framing, message table and
    # dispatch) stands below its handlers.
    ("qxsource/hostproto/transport", 7.5),
    ("qxsource/hostproto", 8),
    ("qxsource/server", 8),
    ("qxsource/dio", 9),
    ("qxsource/publishing", 9),
    ("qxsource/app", 10),
    ("programs", 11),
]
# Folders of one level that form one floor and may include each other.
SAME_LEVEL_OK = [
    {"qxsource/base", "qxsource/ole", "qxsource/DotNet"},
    {"rtproxy", "wsockshim", "atadriver", "pharlap"},
]
# Folders that call another's services through the API of include/ without
# including its headers: the networking library and the component core stand
# on the manager layer that way (docs/architecture.md).
CALLS_THROUGH_INCLUDE = {
    ("quillon", "mgsource"),
    ("commlibs/kqcom", "mgsource"),
    ("commlibs/kqcom/kqtlqn", "mgsource"),
}
# Top-level folders holding the engine's sources and headers.
ENGINE_DIRS = ["platform", "mgsource", "quillon", "commlibs", "qxsource", "rtproxy", "wsockshim", "atadriver", "pharlap", "include", "programs"]


def folder_of(path):
    """The floor folder of a path relative to the tree's root: "include" for
    include/, "qxsource(root)" for a loose file of qxsource/, None outside
    every floor."""
    if path.startswith("include/"):
        return "include"
    best = None
    for name, _ in FLOORS:
        if path == name or path.startswith(name + "/"):
            if best is None or len(name) > len(best):
                best = name
    if best is None and path.startswith("qxsource/"):
        return "qxsource(root)"
    return best


def level_of(folder):
    for name, level in FLOORS:
        if name == folder:
            return level
    return None


def may_call(fa, fb):
    """Whether floor folder fa may call into floor folder fb."""
    return may_see(fa, fb) or (fa, fb) in CALLS_THROUGH_INCLUDE


def may_see(fa, fb):
    """Whether floor folder fa may include (and so call) floor folder fb."""
    if fa == fb:
        return True
    la, lb = level_of(fa), level_of(fb)
    if la is None or lb is None:
        return False
    if lb < la:
        return True
    return lb == la and any(fa in s and fb in s for s in SAME_LEVEL_OK)
