export type ViewId = "status" | "traffic" | "rules" | "settings";

export const views: ReadonlyArray<{ id: ViewId; text: string }> = [
  { id: "status", text: "Status" },
  { id: "traffic", text: "Traffic" },
  { id: "rules", text: "Rules" },
  { id: "settings", text: "Settings" },
];

export function Brand() {
  return (
    <div class="brand">
      <span class="brand-dot" />
      <span class="brand-name">Tarnwick</span>
    </div>
  );
}

export function Sidebar({ view, onSelect }: { view: ViewId; onSelect: (view: ViewId) => void }) {
  return (
    <nav class="sidebar">
      <Brand />
      <ul class="nav-list">
        {views.map((item) => (
          <li key={item.id}>
            <button
              type="button"
              class={item.id === view ? "nav-item active" : "nav-item"}
              aria-current={item.id === view ? "page" : undefined}
              onClick={() => onSelect(item.id)}
            >
              {item.text}
            </button>
          </li>
        ))}
      </ul>
    </nav>
  );
}
