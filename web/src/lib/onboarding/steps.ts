// The onboarding guide's steps, where Back leads from each, and the failures it can lead past.

export const ONBOARDING_STEPS = [
  'welcome',
  'plug',
  'waiting',
  'connecting',
  'devmode_walkthrough',
  'ddi_missing',
  'unsupported',
] as const;

export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];

export const ONBOARDING_BACK: Readonly<Record<OnboardingStep, OnboardingStep | null>> = {
  welcome: null,
  plug: 'welcome',
  waiting: 'plug',
  connecting: 'waiting',
  devmode_walkthrough: 'waiting',
  ddi_missing: 'waiting',
  unsupported: 'waiting',
};

/** Failed connection attempts after which the guide offers support. */
export const SUPPORT_AFTER_ATTEMPTS = 3;

export function isOnboardingStep(value: unknown): value is OnboardingStep {
  return ONBOARDING_STEPS.includes(value as OnboardingStep);
}

/** The step that helps with a failure the user can fix, by the failure's kind. */
const REPAIR_STEPS: Readonly<Record<string, OnboardingStep>> = {
  devmode_disabled: 'devmode_walkthrough',
  devmode_pending: 'devmode_walkthrough',
  ddi_not_found: 'ddi_missing',
  ddi_unreadable: 'ddi_missing',
  unsupported_ios: 'unsupported',
};

export function repairStepFor(kind: string): OnboardingStep | null {
  return Object.hasOwn(REPAIR_STEPS, kind) ? REPAIR_STEPS[kind]! : null;
}

/** Failures of the disk-image download, for which a folder can be imported instead. */
export const DOWNLOAD_FAILURES: ReadonlySet<string> = new Set(['ddi_download_failed', 'ddi_download_rejected']);

export interface RailSlide {
  src: string;
  alt: string;
  caption: string;
  /** The part to highlight, as fractions of the picture: x, y, width, height. */
  ring: readonly [number, number, number, number];
}

/** The Developer Mode walkthrough: our own drawings of the phone's Settings screens. */
export const DEVMODE_SLIDES: readonly RailSlide[] = [
  {
    src: 'onboarding/devmode/01-privacy.svg',
    alt: 'The iOS Settings app with Privacy and Security in the list',
    caption: 'Open Settings, then Privacy & Security.',
    ring: [0.045, 0.484, 0.909, 0.059],
  },
  {
    src: 'onboarding/devmode/02-developer-mode.svg',
    alt: 'The Privacy and Security page with Developer Mode under the Security heading',
    caption: 'Scroll down to Security and tap Developer Mode.',
    ring: [0.045, 0.609, 0.909, 0.058],
  },
  {
    src: 'onboarding/devmode/03-toggle.svg',
    alt: 'The Developer Mode page with its switch',
    caption: 'Turn Developer Mode on.',
    ring: [0.755, 0.148, 0.205, 0.05],
  },
  {
    src: 'onboarding/devmode/04-restart.svg',
    alt: 'The restart prompt iOS shows after enabling Developer Mode',
    caption: 'Tap Restart. Unlock the iPhone, then tap Turn On.',
    ring: [0.124, 0.55, 0.37, 0.053],
  },
];
