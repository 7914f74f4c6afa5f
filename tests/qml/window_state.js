// Writes window-state properties named by path: "settings_open" on the state itself,
// "notices.hint_text" on one of its sections. A name that is no property fails the test at once
// instead of leaving the window as it was.
.pragma library

function set_all(state, values) {
    for (const path in values) {
        const names = path.split(".")
        let holder = state
        for (let i = 0; i + 1 < names.length; ++i)
            holder = holder[names[i]]
        const name = names[names.length - 1]
        if (holder === undefined || holder === null || holder[name] === undefined)
            throw new Error("no window-state property " + path)
        holder[name] = values[path]
    }
}
