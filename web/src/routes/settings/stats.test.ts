import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/svelte';
import { dailySeries } from '$lib/stats';
import StatsSection from './StatsSection.svelte';

afterEach(cleanup);

const row = (date: string, completed_count: number) => ({ date, completed_count, total_time_to_dismiss_ms: completed_count * 1000 });
const NOW = new Date('2026-03-01T23:30:00Z');

describe('the 14-day series', () => {
	it('covers the 14 UTC days up to today, oldest first, with 0 for days without a row', () => {
		const series = dailySeries([row('2026-03-01', 4), row('2026-02-27', 2), row('2026-02-10', 9), row('2026-02-16', 1)], NOW);
		expect(series.map((d) => d.date)).toEqual([
			'2026-02-16', '2026-02-17', '2026-02-18', '2026-02-19', '2026-02-20', '2026-02-21', '2026-02-22',
			'2026-02-23', '2026-02-24', '2026-02-25', '2026-02-26', '2026-02-27', '2026-02-28', '2026-03-01'
		]);
		expect(series.map((d) => d.count)).toEqual([1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 4]);
	});

	it.each([
		{ history: [], heights: Array(14).fill('max(2px, 0%)'), avg: 0, avgText: '0.0s' },
		{
			history: [row('2026-03-01', 4), row('2026-02-28', 1), row('2026-02-27', 2)],
			heights: [...Array(11).fill('max(2px, 0%)'), 'max(2px, 50%)', 'max(2px, 25%)', 'max(2px, 100%)'],
			avg: 4820.5,
			avgText: '4.8s'
		}
	])('draws bars of at least 2 px scaled to the largest count (avg $avgText)', ({ history, heights, avg, avgText }) => {
		const series = dailySeries(history, NOW);
		const summary = { total_completed: 7, today_completed: 4, avg_time_to_dismiss_ms: avg };
		const { container } = render(StatsSection, { props: { summary, series } });
		const bars = [...container.querySelectorAll<HTMLElement>('.bar')];
		expect(bars.map((b) => b.style.getPropertyValue('--h'))).toEqual(heights);
		expect(bars.map((b) => b.classList.contains('zero'))).toEqual(series.map((d) => d.count === 0));
		expect(bars[13].title).toBe(`2026-03-01: ${series[13].count}`);
		expect(screen.getByRole('img', { name: 'Last 14 days' })).toBeTruthy();
		expect(screen.getByText(avgText)).toBeTruthy();
		expect(screen.getByText('Total dismissed').nextElementSibling?.textContent).toBe('7');
		expect(screen.getByText('Today').nextElementSibling?.textContent).toBe('4');
	});

	it('shows nothing until the statistics are loaded', () => {
		const { container } = render(StatsSection, { props: { summary: null, series: [] } });
		expect(container.textContent?.trim()).toBe('');
	});
});
