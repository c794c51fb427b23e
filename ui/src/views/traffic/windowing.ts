// The table's rows are drawn only where they can be seen: any local program can add domains to
// the meter, and thousands of rows laid out at once (and diffed again at every poll) hold the
// page for seconds. The rows above and below the drawn ones are stood in for by spacer rows of
// their height, so the scroll height, the scroll bar and a jump with it stay as they would be.
import { useCallback, useLayoutEffect, useRef, useState } from "preact/hooks";

/** Rows drawn beyond each edge of the scrolled view, so a short scroll shows drawn rows at once. */
const overscanRows = 10;

/**
 * A row's height as the style sheet makes it (small buttons in padded cells with a separator),
 * until rows on the screen have been measured; every row is one line high, so one height holds.
 */
const estimatedRowPx = 50;

interface Range {
  first: number;
  last: number;
}

/** The nearest ancestor that scrolls, or none when the document itself does. */
function scrollerOf(element: Element): HTMLElement | null {
  for (let at = element.parentElement; at; at = at.parentElement) {
    const { overflowY } = getComputedStyle(at);
    if (overflowY === "auto" || overflowY === "scroll") return at;
  }
  return null;
}

/** The distance between the tops of the first and the last drawn row, shared out among them. */
function measuredRowHeight(body: HTMLTableSectionElement): number | null {
  const rows = body.querySelectorAll("tr[data-domain]");
  if (rows.length < 2) return null;
  const first = rows[0]!.getBoundingClientRect().top;
  const last = rows[rows.length - 1]!.getBoundingClientRect().top;
  const height = (last - first) / (rows.length - 1);
  return height > 0 ? height : null;
}

const rangeFor = (top: number, bottom: number, rowHeight: number): Range => ({
  first: Math.max(0, Math.floor(top / rowHeight) - overscanRows),
  last: Math.max(0, Math.ceil(bottom / rowHeight) + overscanRows),
});

/**
 * Which of `count` rows of a table body to draw: `from` (inclusive) to `to` (exclusive), with
 * the spacers' row height. Hand `body` to the <tbody>; the range follows the scroll position,
 * the window's size and every render.
 */
export function useWindowedRows(count: number) {
  const body = useRef<HTMLTableSectionElement>(null);
  const scroller = useRef<HTMLElement | null>(null);
  const [rowHeight, setRowHeight] = useState(estimatedRowPx);
  const [range, setRange] = useState<Range>(() => rangeFor(0, window.innerHeight, estimatedRowPx));

  const measure = useCallback(() => {
    const element = body.current;
    if (!element) return;
    const height = measuredRowHeight(element) ?? rowHeight;
    const view = scroller.current;
    const viewTop = view ? view.getBoundingClientRect().top + view.clientTop : 0;
    const viewHeight = view ? view.clientHeight : window.innerHeight;
    const top = viewTop - element.getBoundingClientRect().top;
    const next = rangeFor(top, top + viewHeight, height);
    if (Math.abs(height - rowHeight) > 0.001) setRowHeight(height);
    setRange((now) => (now.first === next.first && now.last === next.last ? now : next));
  }, [rowHeight]);

  const latest = useRef(measure);
  latest.current = measure;
  const shown = count > 0;
  // The body exists only while there are rows; its scroller is looked up each time it appears.
  useLayoutEffect(() => {
    const element = body.current;
    if (!element) return;
    scroller.current = scrollerOf(element);
    const target: HTMLElement | Window = scroller.current ?? window;
    const onChange = () => latest.current();
    target.addEventListener("scroll", onChange, { passive: true });
    window.addEventListener("resize", onChange);
    return () => {
      target.removeEventListener("scroll", onChange);
      window.removeEventListener("resize", onChange);
    };
  }, [shown]);
  // After every render: what is above the table (a notice) or the count may have moved the rows.
  useLayoutEffect(() => latest.current());

  const from = Math.min(range.first, count);
  const to = Math.min(Math.max(range.last, from), count);
  return { body, from, to, rowHeight };
}
