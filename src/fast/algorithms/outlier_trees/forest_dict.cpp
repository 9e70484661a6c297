#include "forest_dict.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

#include "forest_python.hpp"

namespace outlier {
using quorvel::expect_dict;
using quorvel::set_attr;
using quorvel::truth;

namespace {

// The named attributes of `owner`, in order, as a dictionary.
py::dict attributes(py::handle owner, std::initializer_list<PyObject*> keys) {
  py::dict result;
  for (PyObject* key : keys) result[py::handle(key)] = get_attr(owner, key);
  return result;
}

// The named entries of `source`, read in order (a missing one raises
// KeyError), as keyword arguments.
py::dict entries(py::handle source, std::initializer_list<PyObject*> keys) {
  const auto fields = py::reinterpret_borrow<py::dict>(source);
  py::dict result;
  for (PyObject* key : keys) result[py::handle(key)] = lookup(fields, key);
  return result;
}

// One walk without recursion in C++ over a tree (of nodes or of node
// dictionaries) that builds the other form. `Steps` says how: `open(item)`
// makes an item's result from its own fields, before its children;
// `child(item, side)` reads a side's child; `walks_into(child)` whether the
// walk goes into a truthy child here (else `convert(child)` gives its result,
// through the child's own method); `attach(result, side, value)` stores a
// child's result (None for a falsy child). Items on the current path are
// guarded against nesting too deep and against leading back to themselves.
template <class Steps>
py::object walk_tree(py::handle root, const char* what, Steps& steps) {
  struct Frame {
    py::object item;
    py::object result;
    int side = 0;  // 0: left next, 1: right next, 2: done
    bool awaiting = false;
  };
  const Names& n = names();
  PathGuard guard;
  std::vector<Frame> stack;
  auto open = [&](py::handle item) {
    guard.enter(item, what);
    Frame frame;
    frame.item = py::reinterpret_borrow<py::object>(item);
    frame.result = steps.open(item);
    stack.push_back(std::move(frame));
  };
  open(root);
  py::object finished;
  while (!stack.empty()) {
    const size_t top = stack.size() - 1;
    if (stack[top].side == 2) {
      finished = std::move(stack[top].result);
      guard.leave(stack[top].item);
      stack.pop_back();
      continue;
    }
    PyObject* side = stack[top].side == 0 ? n.left : n.right;
    if (stack[top].awaiting) {
      steps.attach(stack[top].result, side, finished);
      finished = py::object();
      stack[top].awaiting = false;
      ++stack[top].side;
      continue;
    }
    py::object child = steps.child(stack[top].item, side);
    py::object value = py::none();
    if (truth(child)) {
      if (steps.walks_into(child)) {
        stack[top].awaiting = true;
        open(child);
        continue;
      }
      value = steps.convert(child);
    }
    steps.attach(stack[top].result, side, value);
    ++stack[top].side;
  }
  return finished;
}

// Nodes to dictionaries: children whose to_dict is the module's own are
// walked, others asked through their own method.
struct ToDict {
  py::object open(py::handle node) const {
    const Names& n = names();
    return attributes(node, {n.split_feature, n.split_value, n.size, n.height});
  }
  py::object child(py::handle node, PyObject* side) const { return get_attr(node, side); }
  bool walks_into(py::handle child) {
    method = get_attr(child, names().to_dict);
    return is_native(method, natives().node_to_dict);
  }
  py::object convert(py::handle) const { return method(); }
  void attach(py::handle fields, PyObject* side, py::handle value) const {
    py::reinterpret_borrow<py::dict>(fields)[py::handle(side)] = value;
  }

  py::object method;  // the last child's to_dict
};

// Dictionaries to nodes of `cls`, made by calling the class; the walk goes
// into children itself while `cls.from_dict` is the module's own.
struct FromDict {
  py::handle cls;
  bool walk_here;

  py::object open(py::handle source) const {
    const Names& n = names();
    return cls(**entries(source, {n.split_feature, n.split_value, n.size, n.height}));
  }
  py::object child(py::handle source, PyObject* side) const {
    return lookup(py::reinterpret_borrow<py::dict>(source), side);
  }
  bool walks_into(py::handle child) const {
    if (walk_here) expect_dict(child, "node_dict");
    return walk_here;
  }
  py::object convert(py::handle child) const { return get_attr(cls, names().from_dict)(child); }
  void attach(py::handle node, PyObject* side, py::handle value) const {
    if (!value.is_none()) set_attr(node, side, value);
  }
};

}  // namespace

py::object node_to_dict(py::handle root) {
  ToDict steps;
  return walk_tree(root, "tree", steps);
}

py::object node_from_dict(py::handle cls, py::handle root) {
  expect_dict(root, "node_dict");
  FromDict steps{cls, is_native(get_attr(cls, names().from_dict), natives().node_from_dict)};
  return walk_tree(root, "node dictionary", steps);
}

py::object forest_to_dict(py::handle self) {
  const Names& n = names();
  py::dict result = attributes(
      self, {n.n_estimators, n.max_samples, n.contamination, n.random_state, n.threshold});
  py::list trees;
  for (py::handle tree : get_attr(self, n.trees)) trees.append(get_attr(tree, n.to_dict)());
  result[py::handle(n.trees)] = trees;
  return result;
}

py::object forest_from_dict(py::handle cls, py::handle model_dict) {
  expect_dict(model_dict, "model_dict");
  const Names& n = names();
  auto source = py::reinterpret_borrow<py::dict>(model_dict);
  py::object forest =
      cls(**entries(source, {n.n_estimators, n.max_samples, n.contamination, n.random_state}));
  set_attr(forest, n.threshold, lookup(source, n.threshold));
  py::object stored = lookup(source, n.trees);
  py::object rebuild = get_attr(natives().node_class, n.from_dict);
  py::list trees;
  for (py::handle tree : stored) trees.append(rebuild(tree));
  set_attr(forest, n.trees, trees);
  return forest;
}

}  // namespace outlier
