// Which notices fit in the upper right corner above the open dock.

/** The stack starts this far below the top edge area. */
export const STACK_TOP_PX = 78;
const GAP_PX = 8;
const DOCK_CLEARANCE_PX = 26;
const MAX_SHOWN = 3;

export interface StackLayout {
  /** Ids of the notices shown. */
  shown: Set<number>;
  /** A single notice taller than the room above the open dock: shown over it. */
  over: boolean;
}

/**
 * Lays out the notices (oldest first, each with its measured height) for a window `windowHeight`
 * tall with the edge margin `edge` and an open dock `dockHeight` tall (0 when none reports one).
 */
export function layoutNotices(
  notices: readonly { id: number; height: number }[],
  windowHeight: number,
  edge: number,
  dockHeight: number,
): StackLayout {
  const available = windowHeight - edge - STACK_TOP_PX - edge;
  const dock = dockHeight > 0 ? Math.min(dockHeight, windowHeight - 2 * edge - DOCK_CLEARANCE_PX) : 0;
  const budget = dock > 0 ? available - dock - GAP_PX : available;
  const shown = new Set<number>();
  let total = 0;
  for (let i = notices.length - 1; i >= 0; i -= 1) {
    const { id, height } = notices[i]!;
    const next = total + (shown.size > 0 ? GAP_PX : 0) + height;
    if (shown.size > 0 && (shown.size >= MAX_SHOWN || next > budget)) break;
    shown.add(id);
    total = next;
  }
  return { shown, over: dock > 0 && total > budget };
}
