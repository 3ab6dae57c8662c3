export type Surface = 'launch' | 'onboarding' | 'app';

/** Which part of the interface the user is looking at, as diagnostics name it. */
export function surfaceOf(launching: boolean, onboardingShown: boolean): Surface {
  if (onboardingShown) return 'onboarding';
  return launching ? 'launch' : 'app';
}
