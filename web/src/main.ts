import { mount } from 'svelte';
import './lib/design/index.css';
import App from './App.svelte';
import { installErrorNotes } from './lib/core';

installErrorNotes(window);
// The splash written into the page's markup gives way to the page's own in the same task, so
// the two never show together.
document.getElementById('early-splash')?.remove();
mount(App, { target: document.getElementById('app')! });
