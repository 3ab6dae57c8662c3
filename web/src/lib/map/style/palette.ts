// The only colours the map draws with, and the fonts of its labels.

export const palette = {
  ground: '#0a0a0a',
  water: '#0e0e0e',
  waterEdge: '#1a1a1a',
  landcover: '#0d0d0d',
  park: '#101010',
  building: '#151515',
  buildingEdge: '#1d1d1d',
  motorway: '#32322f',
  trunk: '#2c2c2a',
  primary: '#282826',
  secondary: '#232323',
  minor: '#1c1c1c',
  path: '#191919',
  rail: '#171717',
  boundary: '#242424',
  label: '#c9c6c0',
  labelMinor: '#8d8b86',
  labelHalo: '#050505',
  waterLabel: '#6f7175',
  graticule: '#141414',
  graticuleMajor: '#1c1c1c',
} as const;

export const REGULAR_FONT = ['Noto Sans Regular'];
export const MEDIUM_FONT = ['Noto Sans Medium'];
