// Small builders for the style's expressions.
import type { ExpressionSpecification } from 'maplibre-gl';

/** A value interpolated linearly over the map zoom between [zoom, value] stops. */
export function ramp(stops: readonly (readonly [number, number])[]): ExpressionSpecification {
  return ['interpolate', ['linear'], ['zoom'], ...stops.flat()] as ExpressionSpecification;
}

/** True when the feature's property is one of the values. */
export function within(property: string, values: readonly string[]): ExpressionSpecification {
  return ['in', ['get', property], ['literal', [...values]]];
}

/** The English name when the feature has one, else its name. */
export const NAME: ExpressionSpecification = ['coalesce', ['get', 'name:en'], ['get', 'name']];

/** A numeric property, 0 when the feature lacks it. */
export function numberOr0(property: string): ExpressionSpecification {
  return ['to-number', ['coalesce', ['get', property], 0]];
}

export const IS_POLYGON: ExpressionSpecification = ['==', ['geometry-type'], 'Polygon'];
export const IS_LINE: ExpressionSpecification = ['==', ['geometry-type'], 'LineString'];
