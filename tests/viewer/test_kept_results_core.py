"""untrack_tree: a tree of plain data taken out of the cyclic collector's reach, and everything
that could hold a cycle left where it was."""

import gc
import weakref

import pytest

from torvane.log.commands._kept_results_core import untrack_tree


class Thing:
    pass


def containers(tree):
    """Every exact dict and list of the tree, by path."""
    found, pending = {}, [((), tree)]
    while pending:
        path, node = pending.pop()
        if type(node) in (dict, list) and path not in found:
            found[path] = node
            items = node.items() if isinstance(node, dict) else enumerate(node)
            pending += [(path + (key,), value) for key, value in items]
    return found


def tracked(tree):
    return {path for path, node in containers(tree).items() if gc.is_tracked(node)}


def test_plain_data_is_untracked_whole():
    tree = {"meta": {"id": "r1", "n": 3, "ok": True, "none": None, "t": 1.5, "b": b"x"},
            "scripts": [{"sections": [{"id": str(i), "result": {"value": "passed"}, "sections": [[], {}]}
                                      for i in range(50)]}]}
    before = tracked(tree)
    assert untrack_tree(tree) == len(before)
    assert tracked(tree) == set()
    assert untrack_tree(tree) == 0  # already done: nothing more


@pytest.mark.parametrize("foreign", [Thing(), (1, [2]), {3}, type("Sub", (dict,), {})()],
                         ids=["instance", "tuple", "set", "dict subclass"])
def test_what_holds_anything_else_stays_tracked_up_to_the_root(foreign):
    tree = {"a": [1, {"b": [foreign]}], "c": [{"d": [2]}]}
    untrack_tree(tree)
    # The way down to the foreign object stays in the collector's reach; the rest is out.
    assert tracked(tree) == {(), ("a",), ("a", 1), ("a", 1, "b")}


def test_a_key_that_is_a_container_keeps_its_dict_tracked():
    tree = [{(Thing(),): 1}, {"k": 1}]
    untrack_tree(tree)
    assert gc.is_tracked(tree) and gc.is_tracked(tree[0])


def test_cycles_stay_tracked_and_shared_subtrees_are_walked_once():
    loop = [1]
    loop.append(loop)
    a, b = {}, {}
    a["b"], b["a"] = b, a
    tree = {"loop": loop, "pair": [a], "plain": [1]}
    untrack_tree(tree)
    assert gc.is_tracked(loop) and gc.is_tracked(a) and gc.is_tracked(b) and gc.is_tracked(tree)
    assert not gc.is_tracked(tree["plain"])

    shared = []
    for _ in range(300):  # 2**300 paths, 301 containers
        shared = [shared, {"x": shared}]
    assert untrack_tree(shared) == 2 * 300 + 1
    assert not gc.is_tracked(shared)


def test_an_untracked_container_keeps_what_it_holds_alive_until_it_goes():
    tree = [[1, 2]]
    untrack_tree(tree)
    thing = Thing()
    thing.me = thing  # a cycle, reachable only through the untracked list
    tree[0].append(thing)
    gone = weakref.ref(thing)
    del thing
    gc.collect()
    assert gone() is not None and tree[0][2] is gone()
    del tree
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("root", [None, "text", 5, (1, 2), Thing()])
def test_a_root_that_is_no_plain_container_is_left_alone(root):
    assert untrack_tree(root) == 0


class Section:
    def __init__(self, **attributes):
        for name, value in attributes.items():  # not through __dict__, which would make it a dict
            setattr(self, name, value)


class OtherSection(Section):
    pass


def test_sections_that_hold_only_plain_data_and_the_archive_are_untracked():
    from torvane.log.commands._kept_results_core import untrack_values

    archive, data = Thing(), {"id": "1", "result": {"value": "passed"}}
    untrack_tree(data)
    index = {
        "plain": Section(data=data, archive=archive, host="h", log_start=0, log_size=-1),
        "tracked data": Section(data={"result": {"value": "passed"}}, archive=archive),
        "another object": Section(data=data, archive=Thing()),
        "subclass": OtherSection(data=data, archive=archive),
        "not a section": [1],
    }
    assert untrack_values(index, Section, archive) == 1
    assert {key for key, value in index.items() if not gc.is_tracked(value)} == {"plain"}
    assert untrack_values(index, Section, archive) == 0
    assert untrack_values({"x": 1}, int, archive) == 0  # a class whose objects are never tracked


def every_object(tree):
    """Each object of the tree once, keys and values."""
    seen, pending = {}, [tree]
    while pending:
        node = pending.pop()
        if id(node) in seen:
            continue
        seen[id(node)] = node
        if type(node) is dict:
            pending += list(node) + list(node.values())
        elif type(node) is list:
            pending += node
    return list(seen.values())


@pytest.mark.parametrize("tree", [
    {"scripts": [{"sections": [{"id": str(i), "name": f"section {i} é", "log_start": 10**6 + i, "runtime": 1.5,
                                "extra": [[] for _ in range(20)], "result": {"value": "passed"}}
                               for i in range(300)]}]},
    [[[] for _ in range(100)] for _ in range(100)],
    {"text": "x" * 100_000, "numbers": list(range(10**12, 10**12 + 1000)), "big": 10**40},
], ids=["sections", "empty lists", "large values"])
def test_a_tree_is_measured_as_what_its_objects_take(tree):
    import json
    import sys

    from torvane.log.commands._kept_results_core import untrack_tree_measured

    tree = json.loads(json.dumps(tree))  # as a record arrives: nothing shared with the test
    exact = sum(sys.getsizeof(node) for node in every_object(tree))
    size = untrack_tree_measured(tree)[1]
    assert exact <= size <= 1.4 * exact  # what the allocator rounds up is counted too


def test_objects_shared_across_trees_are_counted_once_between_them():
    from torvane.log.commands._kept_results_core import untrack_tree_measured

    shared = "y" * 10_000
    trees = [[shared, shared] for _ in range(5)]
    sizes = [untrack_tree_measured(tree)[1] for tree in trees]
    assert sum(sizes) < 10_000 + 5 * 1000


def test_the_values_of_an_index_are_measured_with_what_they_alone_hold():
    from torvane.log.commands._kept_results_core import measure_values

    archive, shared = Thing(), "h" * 1000
    index = {str(i): Section(archive=archive, host=shared, own="o" * 1000 + str(i), data={}) for i in range(100)}
    size = measure_values(index)
    # Each its own text of 1 KB and its object; the shared text once between them.
    assert 100 * 1000 < size < 100 * 1000 + 1000 + 100 * 400
