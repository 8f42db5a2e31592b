import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { bindable } from '$lib/testing.svelte';
import ScheduleEditor from './ScheduleEditor.svelte';

afterEach(cleanup);

function open(expr: string) {
	const props = bindable({ value: expr });
	render(ScheduleEditor, { props });
	return props;
}

const radio = (name: string) => screen.getByRole('radio', { name }) as HTMLInputElement;
const field = (name: string) => screen.getByRole(name === 'Cron expression' ? 'textbox' : 'spinbutton', { name }) as HTMLInputElement;

describe('ScheduleEditor', () => {
	it.each([
		{ expr: '*/15 * * * *', mode: 'Every N minutes', fields: { Every: '15' } },
		{ expr: '*/5 * * * *', mode: 'Every N minutes', fields: { Every: '5' } },
		{ expr: '30 7 * * *', mode: 'Daily at', fields: { Hour: '7', Minute: '30' } },
		{ expr: '0 9 * * 1-5', mode: 'Advanced cron', fields: { 'Cron expression': '0 9 * * 1-5' } },
		{ expr: '*/10 9 * * *', mode: 'Advanced cron', fields: { 'Cron expression': '*/10 9 * * *' } },
		{ expr: '', mode: 'Advanced cron', fields: { 'Cron expression': '' } }
	])('opens $expr in "$mode"', ({ expr, mode, fields }) => {
		const props = open(expr);
		expect(radio(mode).checked).toBe(true);
		for (const [name, value] of Object.entries(fields)) expect(field(name).value).toBe(value);
		expect(props.value).toBe(expr);
		expect(screen.getByText(/^Cron:/).querySelector('code')?.textContent).toBe(expr);
	});

	it('keeps each mode’s own fields while switching and rebuilds the expression each time', async () => {
		const props = open('0 9 * * 1-5');
		await fireEvent.click(radio('Every N minutes'));
		expect(props.value).toBe('*/15 * * * *');
		await fireEvent.input(field('Every'), { target: { value: '20' } });
		expect(props.value).toBe('*/20 * * * *');

		await fireEvent.click(radio('Daily at'));
		expect(props.value).toBe('0 10 * * *');
		await fireEvent.input(field('Hour'), { target: { value: '7' } });
		await fireEvent.input(field('Minute'), { target: { value: '45' } });
		expect(props.value).toBe('45 7 * * *');

		// The advanced text is the expression the editor opened with, not another mode's.
		await fireEvent.click(radio('Advanced cron'));
		expect(props.value).toBe('0 9 * * 1-5');
		expect(field('Cron expression').value).toBe('0 9 * * 1-5');
		await fireEvent.input(field('Cron expression'), { target: { value: '0 8 1 * *' } });
		expect(props.value).toBe('0 8 1 * *');

		await fireEvent.click(radio('Every N minutes'));
		expect(props.value).toBe('*/20 * * * *');
		await fireEvent.click(radio('Daily at'));
		expect(props.value).toBe('45 7 * * *');
		await fireEvent.click(radio('Advanced cron'));
		expect(props.value).toBe('0 8 1 * *');
	});

	it.each([
		{ expr: '*/15 * * * *', name: 'Every', typed: '', expected: '*/1 * * * *' },
		{ expr: '*/15 * * * *', name: 'Every', typed: '0', expected: '*/1 * * * *' },
		{ expr: '*/15 * * * *', name: 'Every', typed: '300', expected: '*/300 * * * *' },
		{ expr: '30 7 * * *', name: 'Hour', typed: '', expected: '30  * * *' },
		{ expr: '30 7 * * *', name: 'Minute', typed: '', expected: ' 7 * * *' },
		{ expr: '30 7 * * *', name: 'Hour', typed: '25', expected: '30 25 * * *' },
		{ expr: '0 9 * * 1-5', name: 'Cron expression', typed: '', expected: '' }
	])('typing "$typed" into $name of $expr gives "$expected"', async ({ expr, name, typed, expected }) => {
		const props = open(expr);
		await fireEvent.input(field(name), { target: { value: typed } });
		expect(props.value).toBe(expected);
	});
});
