// How tall the open location dock is: the notice stack keeps clear of it.

export class DockHeights {
  #heights: Record<string, number> = $state({});

  /** The tallest dock's height in pixels, 0 when none is open. */
  readonly height: number = $derived(Math.max(0, ...Object.values(this.#heights)));

  report(key: string, height: number): void {
    this.#heights[key] = height;
  }

  leave(key: string): void {
    delete this.#heights[key];
  }
}

export const docks = new DockHeights();
