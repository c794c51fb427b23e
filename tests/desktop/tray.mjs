// The program's tray item as the desktop's tray host meets it on the session bus: found by the
// process that serves it, its menu read and its items clicked through gdbus.
import { run } from "./servers.mjs";

const trayItemPath = "/org/ayatana/NotificationItem/com_tarnwick_client";
const trayMenuPath = `${trayItemPath}/Menu`;

const gdbusCall = (destination, path, method, ...args) =>
  run("gdbus", ["call", "--session", "--dest", destination, "--object-path", path, "--method", method, "--", ...args]);
const busCall = (method, ...args) =>
  gdbusCall("org.freedesktop.DBus", "/org/freedesktop/DBus", `org.freedesktop.DBus.${method}`, ...args);

/** The bus name of the connection of `pid` that holds the tray's item, or none yet. */
export async function trayOwner(pid) {
  for (const [, name] of (await busCall("ListNames")).matchAll(/'(:[\d.]+)'/g)) {
    const owner = await busCall("GetConnectionUnixProcessID", name).catch(() => "");
    if (owner.trim() !== `(uint32 ${pid},)`) continue;
    const title = await gdbusCall(name, trayItemPath, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Title")
      .catch(() => "");
    if (title.includes("'Tarnwick'")) return name;
  }
  return undefined;
}

/** The items of the tray menu that `owner` serves: {id, label} each, in order. */
export async function trayItems(owner) {
  const layout = await gdbusCall(owner, trayMenuPath, "com.canonical.dbusmenu.GetLayout", "0", "-1", "@as []");
  return [...layout.matchAll(/<\((\d+), \{[^{}]*?'label': <'([^']*)'>/g)].map(([, id, label]) => ({ id: Number(id), label }));
}

/** A click on the item `id` of `owner`'s tray menu, as the tray host sends it. */
export const clickTrayItem = (owner, id) =>
  gdbusCall(owner, trayMenuPath, "com.canonical.dbusmenu.Event", String(id), "'clicked'", "<0>", "uint32 0");
