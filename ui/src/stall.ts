// UI stall reports: long tasks of the page summed up and reported at most every 30 s.
export interface StallReport { count: number; max_ms: number; total_ms: number; section: string; status: string; visible: boolean }

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
}

export const stallThresholdMs = 50;

export class StallReporter {
  private count = 0;
  private max = 0;
  private total = 0;
  private timer: unknown = null;
  private lastReport = -Infinity;

  constructor(
    private clock: Clock,
    private context: () => { section: string; status: string; visible: boolean },
    private send: (r: StallReport) => void,
  ) {}

  // One long task of the page.
  task(durationMs: number): void {
    if (durationMs < stallThresholdMs) return;
    this.count++;
    this.total += durationMs;
    this.max = Math.max(this.max, durationMs);
    if (this.timer !== null) return;
    const sinceLast = this.clock.now() - this.lastReport;
    const delay = Math.max(5000, 30000 - sinceLast);
    this.timer = this.clock.setTimeout(() => this.flush(), delay);
  }

  private flush(): void {
    this.timer = null;
    if (this.count === 0) return;
    this.lastReport = this.clock.now();
    const r = { count: this.count, max_ms: Math.round(this.max), total_ms: Math.round(this.total), ...this.context() };
    this.count = 0;
    this.max = 0;
    this.total = 0;
    this.send(r);
  }
}
