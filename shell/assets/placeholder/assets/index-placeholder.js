// Stands in for the page until web/dist has been built.
document.getElementById("root").textContent = "Tavlin: the page has not been built into this executable.";
