export function RulesView() {
  return (
    <div class="view wide">
      <h1 class="view-heading">Rules</h1>
    </div>
  );
}
