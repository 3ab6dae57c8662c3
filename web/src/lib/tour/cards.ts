// What each tour card says, what it points at, and when the tour moves on.
import type { AppError, LinkState } from '../core/types';
import type { TourStep } from './tour.svelte';

export type Side = 'left' | 'right';

export interface CardContent {
  /** The `data-tour` name of the element the card points at; null for a free card. */
  target: string | null;
  side: Side;
  title: string;
  body: string;
  action: string | null;
}

/** What the card rules read of the page. */
export interface TourContext {
  mode: string;
  devicesError: AppError | null;
  devicesCount: number;
  hasDevice: boolean;
  link: LinkState;
  attached: boolean;
  routeLive: boolean;
  settingsOpen: boolean;
  plannerReady: boolean;
  /** A point is selected on the map. */
  callout: boolean;
}

function connectBody(context: TourContext): string {
  const { link } = context;
  if (context.devicesError) return 'The panel says what to do next.';
  if (context.devicesCount === 0) return 'Plug it in with a cable. It shows up here on its own.';
  if (link.link === 'closed') return context.hasDevice ? 'Unlock it, then press Connect.' : 'The panel says what to do next.';
  if (link.link === 'connecting' || link.link === 'retrying') return 'Each line ticks off as it connects. Leave the cable in.';
  return 'Your iPhone needs attention. The panel says what to do.';
}

export function cardContent(step: TourStep, context: TourContext): CardContent {
  switch (step) {
    case 'connect':
      return context.mode === 'device'
        ? { target: 'device-panel', side: 'left', title: 'Connect your iPhone', body: connectBody(context), action: null }
        : { target: 'device', side: 'right', title: 'Connect your iPhone', body: 'Plug it in with a cable, then open Device.', action: null };
    case 'drop':
      return context.mode === 'quick'
        ? { target: null, side: 'right', title: 'Drop a location', body: 'Right-click anywhere on the map.', action: null }
        : {
            target: 'quick',
            side: 'right',
            title: 'Drop a location',
            body: 'Open Quick Location, then right-click anywhere on the map.',
            action: null,
          };
    case 'callout':
      return {
        target: 'callout',
        side: 'right',
        title: 'Send it to your iPhone',
        body: 'Activate puts your iPhone here. Mark keeps the pin for later.',
        action: null,
      };
    case 'routes':
      return { target: 'routes', side: 'right', title: 'Plan a route', body: 'Routes moves your iPhone along a path. Open it here.', action: null };
    case 'waypoints':
      return { target: null, side: 'right', title: 'Add waypoints', body: 'Right-click the map for the start, then again for the end.', action: null };
    case 'start':
      return {
        target: 'start',
        side: 'left',
        title: 'Start the route',
        body: 'Start route plays it on your iPhone. Speed and time left show in this panel while it runs.',
        action: 'Next',
      };
    case 'settings':
      return {
        target: 'settings',
        side: 'left',
        title: 'Settings',
        body: 'Units, movement defaults, connection behaviour, updates, feedback and error reports live here.',
        action: 'Done',
      };
  }
}

export type TourMove =
  | { kind: 'openAt' | 'done' | 'go'; step: TourStep }
  | { kind: 'leave' }
  | null;

/** What the tour does now, given the page; `first` is the card's first evaluation. */
export function tourMove(step: TourStep, context: TourContext, first: boolean): TourMove {
  switch (step) {
    case 'connect':
      if (!context.attached || context.link.link !== 'ready') return null;
      return first ? { kind: 'openAt', step: 'drop' } : { kind: 'done', step: 'connect' };
    case 'drop':
      return context.callout ? { kind: 'done', step: 'drop' } : null;
    case 'callout':
      return context.callout ? null : { kind: 'go', step: 'drop' };
    case 'routes':
      return context.mode === 'routes' ? { kind: 'done', step: 'routes' } : null;
    case 'waypoints':
      if (context.mode !== 'routes') return { kind: 'go', step: 'routes' };
      return context.plannerReady ? { kind: 'done', step: 'waypoints' } : null;
    case 'start':
      if (context.routeLive) return { kind: 'done', step: 'start' };
      if (context.mode !== 'routes') return { kind: 'go', step: 'routes' };
      return context.plannerReady ? null : { kind: 'go', step: 'waypoints' };
    case 'settings':
      return context.settingsOpen ? { kind: 'leave' } : null;
  }
}
