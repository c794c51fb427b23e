// The table's rows are drawn only where they can be seen: any local program can add domains to
// the meter, and thousands of rows laid out at once (and diffed again at every poll) hold the
// page for seconds. The rows above and below the drawn ones are stood in for by spacer rows of
// their height, so the scroll height, the scroll bar and a jump with it stay as they would be.
// One row outside the drawn ones may be kept in its place as well: the one holding the keyboard's
// focus, which would lose it (and leave keys such as PageDown nothing to scroll) if it went.
import { useCallback, useLayoutEffect, useRef, useState } from "preact/hooks";

/** Rows drawn beyond each edge of the scrolled view, so a short scroll shows drawn rows at once. */
export const overscanRows = 10;

/**
 * A row's height as the style sheet makes it (small buttons in padded cells with a separator),
 * until rows on the screen have been measured; every row is one line high, so one height holds.
 */
const estimatedRowPx = 50;

interface Range {
  first: number;
  last: number;
}

/** What the body holds, top to bottom: a row by its index, or a spacer standing in for rows. */
export type Piece = { row: number } | { spacerRows: number };

/** The nearest ancestor that scrolls, or none when the document itself does. */
function scrollerOf(element: Element): HTMLElement | null {
  for (let at = element.parentElement; at; at = at.parentElement) {
    const { overflowY } = getComputedStyle(at);
    if (overflowY === "auto" || overflowY === "scroll") return at;
  }
  return null;
}

/**
 * The distance between the tops of the first and the last drawn row, shared out among them. A
 * kept row stands apart from the drawn ones, beyond a spacer whose height is only as good as
 * the last measure, so it is left out.
 */
function measuredRowHeight(body: HTMLTableSectionElement, keptAt: "above" | "below" | null): number | null {
  const rows = [...body.querySelectorAll("tr[data-domain]")];
  const drawn = rows.slice(keptAt === "above" ? 1 : 0, keptAt === "below" ? -1 : undefined);
  if (drawn.length < 2) return null;
  const first = drawn[0]!.getBoundingClientRect().top;
  const last = drawn[drawn.length - 1]!.getBoundingClientRect().top;
  const height = (last - first) / (drawn.length - 1);
  return height > 0 ? height : null;
}

const rangeFor = (top: number, bottom: number, rowHeight: number): Range => ({
  first: Math.max(0, Math.floor(top / rowHeight) - overscanRows),
  last: Math.max(0, Math.ceil(bottom / rowHeight) + overscanRows),
});

/** Rows `from` to `to` (exclusive) of `count`, the `kept` one in its place too, spacers between. */
export function piecesOf(count: number, from: number, to: number, kept: number | null): Piece[] {
  const rows: number[] = [];
  if (kept !== null && kept >= 0 && kept < from) rows.push(kept);
  for (let row = from; row < to; row += 1) rows.push(row);
  if (kept !== null && kept >= to && kept < count) rows.push(kept);
  const pieces: Piece[] = [];
  let next = 0;
  for (const row of rows) {
    if (row > next) pieces.push({ spacerRows: row - next });
    pieces.push({ row });
    next = row + 1;
  }
  if (count > next) pieces.push({ spacerRows: count - next });
  return pieces;
}

/**
 * Which of `count` rows of a table body to draw, as pieces in their order, with the spacers'
 * row height; `kept` is a row to draw wherever the scroll position is (or null). Hand `body` to
 * the <tbody>; the range follows the scroll position, the window's size and every render.
 */
export function useWindowedRows(count: number, kept: number | null) {
  const body = useRef<HTMLTableSectionElement>(null);
  const scroller = useRef<HTMLElement | null>(null);
  const [rowHeight, setRowHeight] = useState(estimatedRowPx);
  const [range, setRange] = useState<Range>(() => rangeFor(0, window.innerHeight, estimatedRowPx));

  const from = Math.min(range.first, count);
  const to = Math.min(Math.max(range.last, from), count);
  const keptAt = kept === null || kept < 0 || kept >= count ? null : kept < from ? "above" : kept >= to ? "below" : null;

  const measure = useCallback(() => {
    const element = body.current;
    if (!element) return;
    const height = measuredRowHeight(element, keptAt) ?? rowHeight;
    const view = scroller.current;
    const viewTop = view ? view.getBoundingClientRect().top + view.clientTop : 0;
    const viewHeight = view ? view.clientHeight : window.innerHeight;
    const top = viewTop - element.getBoundingClientRect().top;
    const next = rangeFor(top, top + viewHeight, height);
    if (Math.abs(height - rowHeight) > 0.001) setRowHeight(height);
    setRange((now) => (now.first === next.first && now.last === next.last ? now : next));
  }, [rowHeight, keptAt]);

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

  // The diff may move a kept row's element among the others when the drawn range jumps, and an
  // element that is moved loses the focus: it is given back, without scrolling to it.
  const focusedBefore = document.activeElement;
  useLayoutEffect(() => {
    const element = body.current;
    if (!(focusedBefore instanceof HTMLElement) || !element?.contains(focusedBefore)) return;
    if (document.activeElement !== focusedBefore) focusedBefore.focus({ preventScroll: true });
  });

  return { body, pieces: piecesOf(count, from, to, kept), rowHeight };
}
