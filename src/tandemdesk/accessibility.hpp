#pragma once

// What a screen reader sees of the Qt Quick items. Qt 6.4 reports a disabled item as enabled
// and sensitive, and hands an accessibility action ("Press", "Toggle", "Increase", …) to the
// item's Accessible handlers whether the item is enabled or not. The shell's own interface
// for Qt Quick items reports a disabled item (QQuickItem::isEnabled() false, an ancestor's
// state included) as disabled and not focusable, tells the accessibility bus when that
// changes, reports a read-only text as not editable, and ignores actions and value changes
// asked of it while it is disabled.
//
// The item itself does not act on an action: a control acts because its QML handles
// Accessible.onPressAction (onToggleAction, …) as its click would.

namespace tandemdesk::ui {

// Installs the interface factory. GUI thread; before the first QQmlEngine is made, since an
// interface that Qt made before is kept for its item's lifetime. A second call does nothing.
void install_accessibility();

}  // namespace tandemdesk::ui
