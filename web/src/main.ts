import { mount } from 'svelte';
import './lib/design/index.css';
import App from './App.svelte';
import { installErrorNotes } from './lib/core';

installErrorNotes(window);
mount(App, { target: document.getElementById('app')! });
