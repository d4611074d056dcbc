'use strict';

// A failed call leaves the view as it was; there is nothing useful to show instead.
function ignoreFailure() {}

function hasKeys(value) {
  return value !== null && typeof value === 'object' && Object.keys(value).length > 0;
}

// isAbsent: what the settings view shows as a dash.
function isAbsent(value) {
  return value === undefined || value === null || value === '' || value === 0;
}

angular.module('myApp.controllers', [])
  .controller('HomeController', ['$scope', '$location', 'API', function ($scope, $location, API) {
    $scope.history = [];
    $scope.entry = {};
    $scope.status = {connected: false, address: ''};
    $scope.hasKeys = hasKeys;

    $scope.start = function () {
      API.GetHistory().then(function (res) { $scope.history = res.data; }, ignoreFailure);
      API.GetStatus().then(function (res) { $scope.status = res.data; }, ignoreFailure);
    };

    $scope.select = function (entry) {
      $scope.entry = entry;
    };

    $scope.clean = function () {
      API.ResetHistory().then(function () {
        $scope.entry = {};
        $scope.history = [];
      }, ignoreFailure);
    };

    $scope.resetAndGoHome = function () {
      $scope.entry = {};
      $location.path('/home');
    };

    $scope.start();
  }])
  .controller('SettingsController', ['$scope', 'API', function ($scope, API) {
    $scope.settings = {};
    $scope.isAbsent = isAbsent;

    $scope.start = function () {
      API.GetSettings().then(function (res) { $scope.settings = res.data; }, ignoreFailure);
    };

    $scope.start();
  }]);
