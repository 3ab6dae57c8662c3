/** The settings sheet's pages, in rail order. */
export const SETTINGS_PAGES = ['units', 'movement', 'device', 'updates', 'feedback', 'about'] as const;

export type SettingsPage = (typeof SETTINGS_PAGES)[number];

export const SETTINGS_PAGE_LABELS: Readonly<Record<SettingsPage, string>> = {
  units: 'Units',
  movement: 'Movement',
  device: 'Device',
  updates: 'Updates',
  feedback: 'Feedback',
  about: 'About',
};
