"""The engine's floors as scripts/include-graph and scripts/link-check read
them, from their one definition cmake/floors.txt (which the build's include
views read too; docs/architecture.md explains the floors).

A folder may include, and call, only folders of a lower level, and folders of
its own level only where they are one floor ("," in floors.txt). include/ is
visible to every floor (its headers include only include/). Inside a floor
with an order ("order:" lines, the manager layer's service folders), each
folder may include and call only the folders of a lower level of that order,
and those of its own level where they are joined by ",". An include or call
against an order that floors.txt lists as still to cut ("pending:") is
shown apart and is not a problem; any other is.
"""
import os
import re

FLOORS_TXT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake", "floors.txt")

# Top-level folders holding the engine's sources and headers.
ENGINE_DIRS = ["platform", "mgsource", "quillon", "commlibs", "qxsource", "rtproxy", "wsockshim", "atadriver", "pharlap", "include", "programs"]


def _read(path):
    """(floors [(folder, level)], groups [set of folders that are one floor],
    calls {(a, b)}, orders {floor: [(folder, level)]}, order groups,
    pending {(a, b)})."""
    floors, groups, calls, orders, order_groups, pending = [], [], set(), {}, [], set()
    level = 0
    order_levels = {}
    with open(path) as f:
        for n, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.match(r"([a-z]+):\s*(.*)$", line)
            if not m:
                raise SystemExit(f"{path}:{n}: not a statement: {line}")
            kind, value = m.groups()
            if kind in ("floor", "outside"):
                for sibling in value.split("|"):
                    group = {x.strip() for x in sibling.split(",") if x.strip()}
                    floors += [(x, level) for x in sorted(group)]
                    if len(group) > 1:
                        groups.append(group)
                level += 1
            elif kind in ("calls", "pending"):
                a, _, b = value.partition("->")
                (calls if kind == "calls" else pending).add((a.strip(), b.strip()))
            elif kind == "order":
                parent, _, rest = value.partition(":")
                parent = parent.strip()
                sub = order_levels.get(parent, 0)
                for sibling in rest.split("|"):
                    group = {parent + "/" + x.strip() for x in sibling.split(",") if x.strip()}
                    orders.setdefault(parent, []).extend((x, sub) for x in sorted(group))
                    if len(group) > 1:
                        order_groups.append(group)
                order_levels[parent] = sub + 1
            elif kind not in ("open", "probe"):
                raise SystemExit(f"{path}:{n}: unknown statement: {line}")
    return floors, groups, calls, orders, order_groups, pending


FLOORS, SAME_LEVEL_OK, CALLS_THROUGH_INCLUDE, ORDERS, ORDER_SAME_LEVEL_OK, PENDING = _read(FLOORS_TXT)
_LEVEL = dict(FLOORS)
# Folder inside an ordered floor -> (the floor, its level in the order).
_ORDERED = {sub: (parent, level) for parent, subs in ORDERS.items() for sub, level in subs}


def folder_of(path):
    """The floor folder of a path relative to the tree's root ("mgsource/text"
    inside an ordered floor): "include" for include/, "qxsource(root)" for a
    loose file of qxsource/, None outside every floor."""
    if path.startswith("include/"):
        return "include"
    best = None
    for name in list(_LEVEL) + list(_ORDERED):
        if path == name or path.startswith(name + "/"):
            if best is None or len(name) > len(best):
                best = name
    if best is None and path.startswith("qxsource/"):
        return "qxsource(root)"
    return best


def floor_of_folder(folder):
    """The floor a folder belongs to: itself, or the floor whose order it is in."""
    return _ORDERED[folder][0] if folder in _ORDERED else folder


def level_of(folder):
    """A comparable level: (the floor's level, the level in its floor's
    order, 0 for a floor itself); None for a folder without a floor. Inside
    an ordered floor a loose file lies on the floor itself, below its order."""
    if folder in _ORDERED:
        parent, sub = _ORDERED[folder]
        return (_LEVEL[parent], sub + 1)
    if folder in _LEVEL:
        return (_LEVEL[folder], 0)
    return None


def may_call(fa, fb):
    """Whether floor folder fa may call into floor folder fb."""
    return may_see(fa, fb) or (floor_of_folder(fa), floor_of_folder(fb)) in CALLS_THROUGH_INCLUDE


def may_see(fa, fb):
    """Whether floor folder fa may include (and so call) floor folder fb."""
    if fa == fb:
        return True
    pa, pb = floor_of_folder(fa), floor_of_folder(fb)
    if pa != pb:
        return _floor_may_see(pa, pb)
    # Two folders of one ordered floor (or the floor's loose files).
    la, lb = level_of(fa), level_of(fb)
    if lb < la:
        return True
    return lb == la and any(fa in s and fb in s for s in ORDER_SAME_LEVEL_OK)


def _floor_may_see(fa, fb):
    la, lb = _LEVEL.get(fa), _LEVEL.get(fb)
    if la is None or lb is None:
        return False
    if lb < la:
        return True
    return lb == la and any(fa in s and fb in s for s in SAME_LEVEL_OK)


def pending(fa, fb):
    """Whether fa -> fb goes against an order but is listed as still to cut."""
    return (fa, fb) in PENDING


def one_floor(fa, fb):
    """Whether fa and fb are folders of one floor (joined by "," in
    floors.txt), which may include each other."""
    return any(fa in g and fb in g for g in SAME_LEVEL_OK + ORDER_SAME_LEVEL_OK)
