// One scripted core behind the page's command layer, for component tests that import the page's
// own `invokeCommand` and `pickFolder`. A test file routes the layer here with
//   vi.mock('../core', async (original) => ({ ...(await original()), ...(await import('../../test/testCore')).layer }));
// and scripts `testCore` (answers, folder) in its tests.
import { createCommandLayer } from '../lib/core/commands';
import { fakeCore } from './fakeCore';

export const testCore = fakeCore();

export const layer = createCommandLayer(testCore, true);
