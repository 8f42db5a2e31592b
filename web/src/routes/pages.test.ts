import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen } from '@testing-library/svelte';

const { goto, page } = vi.hoisted(() => ({
	goto: vi.fn(() => Promise.resolve()),
	page: { status: 200, error: null as { message: string } | null }
}));

vi.mock('$app/navigation', () => ({ goto }));
vi.mock('$app/state', () => ({ page }));

import RootPage from './+page.svelte';
import ErrorPage from './+error.svelte';

afterEach(() => {
	cleanup();
	goto.mockClear();
});

describe('root page', () => {
	it('shows "Loading…" and replaces itself with the settings page', () => {
		render(RootPage);
		expect(screen.getByText('Loading…')).toBeTruthy();
		expect(goto).toHaveBeenCalledExactlyOnceWith('/settings/', { replaceState: true });
	});
});

describe('error page', () => {
	it.each([
		[404, 'Not Found'],
		[500, 'Internal Error']
	])('shows status %i and message %s', (status, message) => {
		page.status = status;
		page.error = { message };
		render(ErrorPage);
		expect(screen.getByRole('heading', { level: 1 }).textContent).toBe(String(status));
		expect(screen.getByText(message).tagName).toBe('P');
	});
});
