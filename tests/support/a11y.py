"""The program's accessibility tree as a screen reader sees it (AT-SPI through pyatspi): finding objects by
role and name, pressing buttons, running their actions, reading states, values and screen positions. The
program must run with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on the same session bus."""
import time

import pyatspi


def application(name="Tandemdesk", timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    desktop = pyatspi.Registry.getDesktop(0)
    names = [desktop.getChildAtIndex(i).name for i in range(desktop.childCount)]
    raise AssertionError(f"no application {name!r} on the accessibility bus, only {names}")


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.childCount
    except Exception:  # an object that went away while we walked
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def role(node):
    try:
        return node.getRoleName()
    except Exception:
        return ""


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def find_all(root, name=None, roles=None, test=None):
    """Showing objects under `root` whose name is `name` (or passes `test`) and whose role is among `roles`."""
    out = []
    for node in walk(root):
        try:
            node_name = node.name
        except Exception:
            continue
        if name is not None and node_name != name:
            continue
        if test is not None and not test(node_name):
            continue
        if roles is not None and role(node) not in roles:
            continue
        if showing(node):
            out.append(node)
    return out


def wait_for(root, name=None, roles=None, test=None, timeout=15.0, count=1):
    deadline = time.monotonic() + timeout
    while True:
        found = find_all(root, name, roles, test)
        if len(found) >= count or time.monotonic() > deadline:
            return found
        time.sleep(0.2)


def gone(root, name, timeout=10.0):
    deadline = time.monotonic() + timeout
    while find_all(root, name):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def press(x, node):
    """Presses a button found in the tree the way a screen reader does: by its "Press" action (AT-SPI
    doAction), which acts only where the control's QML handles it. It must be enabled and offer the action;
    `x` (the X server) is not needed for it and stays for the callers."""
    names = action_names(node)
    if "Press" not in names and "press" not in names:
        raise AssertionError(f"{node.name!r} offers no press action: {names}")
    if not enabled(node):
        raise AssertionError(f"{node.name!r} is disabled: {state_names(node)}")
    if not do_action(node, "Press"):
        raise AssertionError(f"{node.name!r} refused its press action")


def focused(root):
    """The showing object under `root` that has the keyboard focus, or None."""
    for node in walk(root):
        try:
            states = node.getState()
        except Exception:
            continue
        if states.contains(pyatspi.STATE_FOCUSED) and states.contains(pyatspi.STATE_SHOWING):
            return node
    return None


def do_action(node, name):
    """Runs the object's action `name` ("Press", "Toggle", "Increase", …; any case) by AT-SPI doAction, as a
    screen reader does, and returns the program's answer. A control acts on it only where its QML handles
    the action (Accessible.onPressAction, …) and while it is enabled."""
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for index, offered in enumerate(names):
        if offered.lower() == name.lower():
            return action.doAction(index)
    raise AssertionError(f"{node.name!r} offers no {name!r} action: {names}")


def action_names(node):
    action = node.queryAction()
    return [action.getName(i) for i in range(action.nActions)]


def enabled(node):
    """Whether a screen reader is told the object can be used: both ENABLED and SENSITIVE."""
    states = node.getState()
    return states.contains(pyatspi.STATE_ENABLED) and states.contains(pyatspi.STATE_SENSITIVE)


def state_names(node):
    """The object's AT-SPI states by name, for a failing check's message."""
    return sorted(pyatspi.stateToString(s) for s in node.getState().getStates())


def value(node):
    v = node.queryValue()
    return v.currentValue, v.minimumValue, v.maximumValue


def centre(node):
    """The object's centre in screen coordinates."""
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x + box.width // 2, box.y + box.height // 2


def checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def checkable(node):
    return node.getState().contains(pyatspi.STATE_CHECKABLE)


def dump(root):
    """Role and name of every showing object, for a failing test's output."""
    return "\n".join(f"{role(n)}: {n.name!r} {action_names(n) if role(n) == 'push button' else ''}"
                     for n in walk(root) if showing(n))


def close_guide_if_open(x, app, timeout=5):
    """The setup guide opens by itself once when a setup item needs action; it is closed."""
    if wait_for(app, "One-time setup for this computer", timeout=timeout):
        press(x, wait_for(app, "Done", roles=("push button",))[0])
        gone(app, "One-time setup for this computer")
