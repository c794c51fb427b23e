// Synthetic traffic for the Traffic view: a few thousand domains with heavy-tailed counts, moved
// on between polls the way the relay's meter moves them (counts only grow), and written as the
// bridge's answer to traffic_snapshot, in the program's order (bytes descending, then domain).

// A fixed seed, so that every run moves the same domains by the same amounts.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const prefixes = ['www', 'cdn', 'api', 'img', 'static', 'media', 'edge', 'assets'];

function byProgramOrder(a, b) {
  if (a.bytes !== b.bytes) return b.bytes - a.bytes;
  return a.domain < b.domain ? -1 : a.domain > b.domain ? 1 : 0;
}

export class Traffic {
  constructor(count, seed = 1) {
    this.random = generator(seed);
    this.domains = [];
    for (let i = 0; i < count; i++) {
      const bytes = Math.floor(4e9 / (i + 1) ** 1.1 + this.random() * 5e4);
      this.domains.push({
        domain: `${prefixes[i % prefixes.length]}-${i}.site${i % 97}.example`,
        requests: 1 + Math.floor(bytes / 4e4),
        bytes,
      });
    }
    this.domains.sort(byProgramOrder);
  }

  /**
   * Grows the counts of `count` distinct domains picked at random, as one second of browsing would.
   * Grown bytes may move a domain up the table; with `inPlace` each keeps below the one above it.
   */
  move(count, { inPlace = false } = {}) {
    const picked = new Set();
    while (picked.size < Math.min(count, this.domains.length)) {
      picked.add(Math.floor(this.random() * this.domains.length));
    }
    // From the top down, so that the room below a grown domain is measured from its new count.
    for (const index of [...picked].sort((a, b) => a - b)) {
      const entry = this.domains[index];
      const above = this.domains[index - 1];
      const room = inPlace && above ? Math.max(0, above.bytes - entry.bytes - 1) : Infinity;
      entry.requests += 1 + Math.floor(this.random() * 3);
      entry.bytes += Math.min(room, 1000 + Math.floor(this.random() * 2e5));
    }
    this.domains.sort(byProgramOrder);
  }

  /** The bridge's whole answer: its envelope around the snapshot. */
  answer() {
    let totalRequests = 0;
    let totalBytes = 0;
    for (const entry of this.domains) {
      totalRequests += entry.requests;
      totalBytes += entry.bytes;
    }
    return JSON.stringify({ ok: true, value: { domains: this.domains, totalRequests, totalBytes } });
  }
}
