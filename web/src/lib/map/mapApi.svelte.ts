// The map view's surface for the rest of the page: the map itself once built, camera moves,
// markers, the selected point and its pins, the computer's position, and the route planner it
// draws. One instance (`mapApi`); MapView attaches the map it builds.
import type { GeoJSONSource, Map as MapLibreMap, MapMouseEvent, Marker as MapLibreMarker } from 'maplibre-gl';
import { invokeCommand } from '../core';
import { asAppError } from '../core/errors';
import type { Bounds, Coordinate, HereFix } from '../core/types';
import { store } from '../store';
import { accuracyRingDiameter, draftFeatures, outsideCoverage, pixelDistance, searchContextOf, snapRadius, type Leg, type SearchContext } from './geometry';
import { marks } from './marks.svelte';
import { here } from './points/here.svelte';
import { dismissPin, pinElement } from './points/pin';

/** What the map view reads of the route planner. */
export interface PlannerView {
  readonly points: readonly Coordinate[];
  readonly pathGeometry: readonly Coordinate[];
  readonly legs: readonly Leg[];
  add(point: Coordinate, within: number): void;
  close(): void;
}

/** A place search result as the map view flies to it. */
export interface FoundPlace {
  label: string;
  detail?: string | null;
  coordinate: Coordinate;
}

export interface SelectedPoint {
  coordinate: Coordinate;
  marked: boolean;
  markId: number | null;
  address: string | null;
}

type MarkerFactory = (element: HTMLElement, anchor: 'bottom' | 'center') => MapLibreMarker;

const CLOSE_LOOP_PX = 18;
const FLY_MS = 900;
const FLY_CURVE = 1.35;
const ARRIVAL_LIMIT_MS = 1_100;
const position = (point: Coordinate): [number, number] => [point.longitude, point.latitude];
const pointOf = (lngLat: { lng: number; lat: number }): Coordinate => ({ latitude: lngLat.lat, longitude: lngLat.lng });
const pinLabel = (marked: boolean) => (marked ? 'Marked point' : 'Dropped pin');

export class MapApi {
  /** The map, once built; null before and after. */
  map: MapLibreMap | null = $state.raw(null);
  /** The map source's coverage, used by the outside-coverage notice. */
  coverage: Bounds | null = $state.raw(null);
  /** The route planner whose points the map collects and draws (set by the planner's owner). */
  planner: PlannerView | null = $state.raw(null);
  selected: SelectedPoint | null = $state.raw(null);
  anchor: { x: number; y: number } | null = $state.raw(null);

  #makeMarker: MarkerFactory | null = null;
  /** The provisional pin, with its own address once known (null asks `places_reverse`). */
  #provisional: { marker: MapLibreMarker; coordinate: Coordinate; address: string | null } | null = null;
  #markPins = new Map<number, MapLibreMarker>();
  #hereMarker: MapLibreMarker | null = null;
  #liveMarker: MapLibreMarker | null = null;
  #reverseCounter = 0;

  // ---- lifetime (MapView) ---------------------------------------------------------------------

  attach(map: MapLibreMap, makeMarker: MarkerFactory): void {
    this.map = map;
    this.#makeMarker = makeMarker;
  }

  detach(): void {
    this.#hereMarker?.remove();
    this.#hereMarker = null;
    this.#liveMarker?.remove();
    this.#liveMarker = null;
    this.#provisional?.marker.remove();
    this.#provisional = null;
    for (const pin of this.#markPins.values()) pin.remove();
    this.#markPins.clear();
    this.selected = null;
    this.anchor = null;
    this.map = null;
    this.#makeMarker = null;
  }

  // ---- camera and markers ---------------------------------------------------------------------

  /** Flies to a point (not essential: reduced motion may skip the animation). */
  flyTo(point: Coordinate, zoom?: number, durationMs = FLY_MS): void {
    const map = this.map;
    if (!map) return;
    map.stop();
    map.flyTo({ center: position(point), zoom: zoom ?? map.getZoom(), duration: durationMs, curve: FLY_CURVE, essential: false });
  }

  /** A marker with a custom element at a point; remove it with its `remove()`. */
  addMarker(point: Coordinate, element: HTMLElement, anchor: 'bottom' | 'center' = 'center'): MapLibreMarker | null {
    if (!this.map || !this.#makeMarker) return null;
    return this.#makeMarker(element, anchor).setLngLat(position(point)).addTo(this.map);
  }

  /** Twelve screen pixels on the ground at this latitude, for snapping waypoints. */
  snapRadius(latitude: number): number {
    return snapRadius(latitude, this.map ? this.map.getZoom() : null);
  }

  searchContext(): SearchContext {
    const map = this.map;
    if (!map) return { bias: null, bounds: null, zoom: null };
    const bounds = map.getBounds();
    return searchContextOf(pointOf(map.getCenter()), [bounds.getWest(), bounds.getSouth(), bounds.getEast(), bounds.getNorth()], map.getZoom());
  }

  /** A chosen search result: fly there and drop an animated pin labelled with its address. */
  found(place: FoundPlace): void {
    const map = this.map;
    if (!map) return;
    this.flyTo(place.coordinate, Math.max(map.getZoom(), 15));
    this.dropPin(place.coordinate, place.detail ? `${place.label}, ${place.detail}` : place.label, true);
  }

  // ---- right-click, the three modes -----------------------------------------------------------

  rightClick(event: MapMouseEvent): void {
    const point = pointOf(event.lngLat);
    if (store.mode === 'routes') {
      const planner = this.planner;
      if (!planner || !this.map) return;
      const first = planner.points[0];
      if (planner.points.length >= 3 && first && pixelDistance(this.map.project(position(first)), event.point) <= CLOSE_LOOP_PX) {
        planner.close();
      } else {
        planner.add(point, this.snapRadius(point.latitude));
      }
    } else if (store.mode === 'quick') {
      this.dropPin(point, null, false);
    } else {
      this.closeCallout();
    }
  }

  // ---- pins and the callout -------------------------------------------------------------------

  /** Replaces the provisional pin with one at this point and selects it. */
  dropPin(point: Coordinate, address: string | null, animated: boolean): void {
    this.#provisional?.marker.remove();
    this.#provisional = null;
    const pin = { coordinate: point, address };
    const element = pinElement('provisional', pinLabel(false), () => this.select(point, false, null, pin.address));
    if (animated) {
      element.classList.add('pin--enter');
      requestAnimationFrame(() => requestAnimationFrame(() => element.classList.remove('pin--enter')));
    }
    const marker = this.addMarker(point, element, 'bottom');
    if (marker) this.#provisional = Object.assign(pin, { marker });
    this.select(point, false, null, address);
  }

  select(point: Coordinate, marked: boolean, markId: number | null, address: string | null): void {
    this.selected = { coordinate: point, marked, markId, address };
    this.updateAnchor();
    if (address !== null) return;
    const request = ++this.#reverseCounter;
    const provisional = marked ? null : this.#provisional;
    invokeCommand<string>('places_reverse', { at: point })
      .then((text) => {
        if (request !== this.#reverseCounter || !this.selected) return;
        this.selected = { ...this.selected, address: text };
        if (provisional && provisional.coordinate === point) provisional.address = text;
      })
      .catch(() => {});
  }

  /** Keeps the callout over its point after the map moved. */
  updateAnchor(): void {
    const map = this.map;
    const selected = this.selected;
    if (!map || !selected) return;
    const projected = map.project(position(selected.coordinate));
    const anchor = this.anchor;
    if (anchor && Math.abs(anchor.x - projected.x) < 0.5 && Math.abs(anchor.y - projected.y) < 0.5) return;
    this.anchor = { x: projected.x, y: projected.y };
  }

  #dismissProvisional(): void {
    const provisional = this.#provisional;
    if (!provisional) return;
    this.#provisional = null;
    dismissPin(provisional.marker.getElement(), () => provisional.marker.remove());
  }

  closeCallout(): void {
    if (!this.selected) return;
    this.selected = null;
    this.anchor = null;
    this.#reverseCounter++;
    this.#dismissProvisional();
  }

  /** Sends the phone to the selected point. */
  async activateSelected(): Promise<boolean> {
    const selected = this.selected;
    if (!selected) return false;
    this.closeCallout();
    return store.activate(selected.coordinate);
  }

  /** Keeps the selected provisional point as a mark. */
  markSelected(): void {
    const selected = this.selected;
    if (!selected || selected.marked) return;
    const mark = marks.add(selected.coordinate);
    // The provisional pin becomes the mark's pin: same place, marked drawing, selects the mark.
    this.#provisional?.marker.remove();
    this.#provisional = null;
    const pin = this.addMarker(mark.coordinate, pinElement('marked', pinLabel(true), () => this.select(mark.coordinate, true, mark.id, null)), 'bottom');
    if (pin) this.#markPins.set(mark.id, pin);
    this.selected = { ...selected, marked: true, markId: mark.id };
  }

  /** Removes the selected mark and its pin. */
  deleteSelected(): void {
    const selected = this.selected;
    if (!selected?.marked || selected.markId === null) return;
    this.selected = null;
    this.anchor = null;
    this.removeMark(selected.markId);
  }

  /** Removes a mark and its pin (also from the Quick Location list). */
  removeMark(id: number): void {
    const pin = this.#markPins.get(id);
    this.#markPins.delete(id);
    if (pin) dismissPin(pin.getElement(), () => pin.remove());
    marks.remove(id);
    if (this.selected?.markId === id) this.closeCallout();
  }

  // ---- the computer's position ----------------------------------------------------------------

  async locate(): Promise<void> {
    const map = this.map;
    if (!map || here.phase === 'locating') return;
    here.phase = 'locating';
    let fix: HereFix;
    try {
      fix = await invokeCommand<HereFix>('here_locate');
    } catch (error) {
      store.report(
        asAppError(
          error,
          'location_unavailable',
          "This computer couldn't work out where it is.",
          'Connect to Wi-Fi, or move somewhere with a network in range, and try again.',
        ),
        'here_locate',
      );
      here.abandon();
      return;
    }
    if (this.map !== map) return here.abandon();
    const marker = this.#showHere(fix);
    if (outsideCoverage(fix.coordinate, this.coverage)) {
      store.notify('This computer is outside the downloaded map coverage.', 'The location is correct, but there are no map tiles here.', 'plain');
    }
    this.flyTo(fix.coordinate, Math.max(map.getZoom(), 16));
    let arrived = false;
    const arrive = () => {
      if (arrived) return;
      arrived = true;
      map.off('moveend', arrive);
      if (this.map !== map || this.#hereMarker !== marker || !marker) return here.settle(fix);
      const element = marker.getElement();
      element.classList.remove('here--arrive');
      void element.offsetWidth;
      element.classList.add('here--arrive');
      here.settle(fix);
    };
    map.once('moveend', arrive);
    setTimeout(arrive, ARRIVAL_LIMIT_MS);
  }

  #showHere(fix: HereFix): MapLibreMarker | null {
    const diameter = `${accuracyRingDiameter(fix.accuracy_m)}px`;
    if (!this.#hereMarker) {
      const element = document.createElement('div');
      element.className = 'here';
      element.setAttribute('role', 'img');
      element.setAttribute('aria-label', 'This computer');
      for (const part of ['ripple', 'ring', 'dot']) {
        const child = document.createElement('div');
        child.className = `here__${part}`;
        element.append(child);
      }
      this.#hereMarker = this.addMarker(fix.coordinate, element, 'center');
    }
    const marker = this.#hereMarker;
    if (!marker) return null;
    marker.setLngLat(position(fix.coordinate));
    const ring = marker.getElement().querySelector<HTMLElement>('.here__ring');
    if (ring) {
      ring.style.width = diameter;
      ring.style.height = diameter;
    }
    return marker;
  }

  /** Greys the computer marker while its fix is not fresh. */
  markHereStale(stale: boolean): void {
    this.#hereMarker?.getElement().classList.toggle('here--stale', stale);
  }

  // ---- the phone's live position and the planned route ----------------------------------------

  showLive(point: Coordinate | null): void {
    if (!point) {
      this.#liveMarker?.remove();
      this.#liveMarker = null;
      return;
    }
    if (!this.#liveMarker) {
      const element = document.createElement('div');
      element.className = 'live-dot';
      element.setAttribute('role', 'img');
      element.setAttribute('aria-label', 'iPhone position');
      this.#liveMarker = this.addMarker(point, element, 'center');
    }
    this.#liveMarker?.setLngLat(position(point));
  }

  /**
   * Draws the planner's route and waypoints; called once the style has loaded. Tiles may still be
   * loading then (MapLibre's isStyleLoaded() is false until they are), and a route that arrives
   * meanwhile must still be drawn.
   */
  drawDraft(points: readonly Coordinate[], geometry: readonly Coordinate[], legs: readonly Leg[], ground: string): void {
    const map = this.map;
    if (!map) return;
    const features = draftFeatures(points, geometry, legs);
    const line = map.getSource<GeoJSONSource>('draft-line');
    const nodes = map.getSource<GeoJSONSource>('draft-nodes');
    if (line && nodes) {
      line.setData(features.line);
      nodes.setData(features.nodes);
      return;
    }
    // Nothing planned yet: the layers wait for the first point, so a fresh map starts without them.
    if (points.length === 0 && geometry.length === 0) return;
    map.addSource('draft-line', { type: 'geojson', data: features.line });
    map.addSource('draft-nodes', { type: 'geojson', data: features.nodes });
    map.addLayer({
      id: 'draft-line', type: 'line', source: 'draft-line', filter: ['!=', ['get', 'kind'], 'direct'],
      layout: { 'line-cap': 'round', 'line-join': 'round' },
      paint: { 'line-color': '#e9e9e9', 'line-width': 2, 'line-opacity': 0.85 },
    });
    map.addLayer({
      id: 'draft-line-direct', type: 'line', source: 'draft-line', filter: ['==', ['get', 'kind'], 'direct'],
      layout: { 'line-cap': 'butt', 'line-join': 'round' },
      paint: { 'line-color': '#e9e9e9', 'line-width': 2, 'line-opacity': 0.7, 'line-dasharray': [2, 2] },
    });
    map.addLayer({
      id: 'draft-nodes', type: 'circle', source: 'draft-nodes',
      paint: { 'circle-radius': 5, 'circle-color': ground, 'circle-stroke-color': '#e9e9e9', 'circle-stroke-width': 2 },
    });
  }
}

export const mapApi = new MapApi();
