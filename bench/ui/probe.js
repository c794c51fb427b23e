// Runs in the page before its own script and times every traffic_snapshot poll, from its answer to
// the end of what the answer sets off:
//
//   answered   the poll's fetch resolves: the answer's head is in the page;
//   parsed     its body has been read and parsed (the view's own response.json());
//   committed  the DOM holds the new rows. From the parse on, the view's update and Preact's
//              render run as microtasks, one queued by the other, and Preact renders in one
//              microtask of its own; microtasks run in the order they were queued, so a chain of
//              microtasks started at the parse and far longer than that sequence ends after the
//              render. A task would not do: the browser may draw a frame before it, and a
//              MutationObserver sees nothing of a poll that changes nothing;
//   laidOut    style and layout forced at once by reading the document's height, which costs
//              what the changed rows cost the browser, still before any frame;
//   painted    the first task after the next animation frame, i.e. once that frame is drawn; it
//              includes the wait for the frame's turn, so it moves in steps of the frame rate.
//
// Beside them a 20 ms timer keeps the longest gap between its turns since the bench last asked
// (window.__uiBench.takeLongestGap()): how long the page's main thread was held at a stretch, the
// view's opening included, whatever of it the marks above do not see.
//
// The bench tags each answer with the header x-bench-poll; the timings are kept under that tag in
// window.__uiBench.results for the bench to read. While window.__uiBench.verify is on, a
// MutationObserver also counts the DOM's changes made by the commit mark and those made after it,
// which must be none, to show that the mark comes after the render; it is off while timing, as
// recording the changes costs time of its own.
(() => {
  const results = new Map();
  let changes = 0;
  const observer = new MutationObserver((records) => {
    changes += records.length;
  });
  const takeChanges = () => {
    const count = changes + observer.takeRecords().length;
    changes = 0;
    return count;
  };
  const gapTimerMs = 20;
  let lastTurn = performance.now();
  let longestGap = 0;
  setInterval(() => {
    const now = performance.now();
    longestGap = Math.max(longestGap, now - lastTurn);
    lastTurn = now;
  }, gapTimerMs);
  window.__uiBench = {
    results,
    takeLongestGap() {
      const now = performance.now();
      const longest = Math.max(longestGap, now - lastTurn);
      longestGap = 0;
      lastTurn = now;
      return longest;
    },
    set verify(on) {
      const everything = { subtree: true, childList: true, characterData: true, attributes: true };
      if (on) observer.observe(document.body, everything);
      else observer.disconnect();
      changes = 0;
    },
  };
  // Far more than the few microtasks between the parse and Preact's render.
  const chainLength = 1000;
  const afterMicrotasks = (then, left = chainLength) => {
    queueMicrotask(() => (left > 1 ? afterMicrotasks(then, left - 1) : then()));
  };
  const nextTask = (then) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = then;
    channel.port2.postMessage(null);
  };
  const originalFetch = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const response = await originalFetch(input, init);
    const url = typeof input === 'string' ? input : input.url;
    if (!url.endsWith('/ipc/traffic_snapshot')) return response;
    const answered = performance.now();
    const poll = response.headers.get('x-bench-poll');
    const json = response.json.bind(response);
    response.json = () =>
      json().then((value) => {
        const parsed = performance.now();
        afterMicrotasks(() => {
          const committed = performance.now();
          void document.body.offsetHeight;
          const laidOut = performance.now();
          const byCommit = takeChanges();
          requestAnimationFrame(() =>
            nextTask(() => {
              const painted = performance.now();
              const late = takeChanges();
              results.set(poll, { answered, parsed, committed, laidOut, painted, byCommit, late });
            }),
          );
        });
        return value;
      });
    return response;
  };
})();
